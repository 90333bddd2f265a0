// The backup directory holds one set: nodes.json and the snapshots it
// describes. A new set is written into a hidden subdirectory beside the old
// one and put in place only once every file is complete and on disk, so a
// backup that fails or is killed never changes the set already there and
// never leaves one that looks whole.
//
// Names inside the backup directory:
//   .vorn-backup-partial/   a set being written; removed by the next run
//   .vorn-backup-complete/  a complete set whose putting in place began
//   .vorn-backup-moving/    the same, the old set already gone
// The next run finishes putting a complete set in place before anything
// else. One run at a time holds a lock on the directory.
#pragma once

#include <string>

class clusterBackupDir {
  public:
    clusterBackupDir() = default;
    clusterBackupDir(const clusterBackupDir &) = delete;
    clusterBackupDir &operator=(const clusterBackupDir &) = delete;
    // Removes a staged set that was not put in place, and unlocks.
    ~clusterBackupDir();

    // Opens and locks dir, then removes an unfinished set and puts in place
    // a complete one that an interrupted run left. Returns false after
    // printing why.
    bool open(const char *dir);

    // Creates the empty staging subdirectory. Returns false after printing
    // why.
    bool stage();
    // The path in the staging subdirectory of a file of the set.
    std::string stagedPath(const std::string &name) const;

    // Puts the staged set in place of the old one: the old nodes.json goes
    // first, then every snapshot file, then the new nodes.json. Returns
    // false after printing why (a failure once the old set is gone leaves
    // the new one complete in its subdirectory for the next run).
    bool commit();

    // True for the name of a snapshot file of a set.
    static bool isSnapshotName(const std::string &name);

  private:
    bool finish(const char *stage);
    bool syncDir(int fd, const char *what);
    void fail(const char *what, const std::string &name, int err);

    std::string dir_; // the directory as given, with a trailing "/"
    int fd_ = -1;     // the backup directory, locked while open
    bool staged_ = false;
};
