// The JSON output form (--json): one JSON document per reply.
#pragma once

#include <cstddef>

#include "hivorn/hivorn.h"
#include "hivorn/sds.h"

// The reply as one JSON document on one line, without the line end.
// Arrays, sets and pushes become arrays, maps objects (keys as strings),
// integers and finite doubles numbers, infinities and NaN strings, nil null,
// strings, statuses and verbatim strings strings, an error {"error": "..."}.
hisds cliFormatReplyJson(const vornReply *r);

// Every form's end when it meets a reply type it does not handle: the
// message on standard error, then exit status 1.
[[noreturn]] void cliUnknownReplyType(int type);
