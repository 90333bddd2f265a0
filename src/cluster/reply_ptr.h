// The owning reply pointer under the cluster manager's name.
#pragma once

#include "hivorn/hivorn.h"

using clusterManagerReplyPtr = vornReplyPtr;
