// import: every key of a stand-alone server into the cluster, one MIGRATE
// per key straight to the owning master, with the key hash slot rule it
// uses to find each key's owner.
#pragma once

#include <cstddef>

int clusterManagerCommandImport(int argc, char **argv);

// The hash slot of a key: CRC16 of the key, or of its hash tag (the bytes
// between the first "{" and the first "}" after it, when not empty), modulo
// 16384.
int clusterManagerKeyHashSlot(const char *key, size_t keylen);
