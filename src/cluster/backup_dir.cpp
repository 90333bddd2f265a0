/*
 * Keeps the backup directory's one set whole across runs that fail or are killed. open() locks the
 * directory by flock on fd_, deletes a leftover staging subdirectory and finishes any complete set
 * a run left; stage() creates the subdirectory that stagedPath() names; commit() checks and syncs
 * it, renames it to the complete name and hands it to finish(). finish() removes the old
 * nodes.json and stale snapshots, renames the set to the moving name, then moves every file up
 * with nodes.json last, syncing the directory between steps. Calls go open, stage, commit; the
 * destructor deletes a set staged but never renamed and drops the lock by closing fd_.
 */
#include "cluster/backup_dir.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cluster/log.h"

namespace {

// All three start with "." and not with "vorn-node-", so isSnapshotName never takes them for stale
// snapshots.
constexpr const char *kPartial = ".vorn-backup-partial";
constexpr const char *kComplete = ".vorn-backup-complete";
constexpr const char *kMoving = ".vorn-backup-moving";
constexpr const char *kNodesFile = "nodes.json";

bool existsAt(int dirfd, const char *name) {
    struct stat st;
    // With AT_SYMLINK_NOFOLLOW a symlink counts as present even when it points nowhere.
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names in the directory open at dirfd, without "." and "..". False
// with errno set when it cannot be read.
bool listAt(int dirfd, const char *name, std::set<std::string> *out) {
    // O_NOFOLLOW makes a symlink at name fail the open instead of listing the directory it points
    // to.
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        // fdopendir does not take fd on failure, so it is closed here with errno kept for the
        // caller.
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out->insert(e->d_name);
        errno = 0;
    }
    int saved = errno;
    closedir(d);
    errno = saved;
    return saved == 0;
}

// Removes the directory name (inside dirfd) with everything in it.
bool removeTreeAt(int dirfd, const char *name) {
    std::set<std::string> entries;
    // A name that does not exist counts as removed; any other listing failure returns false with
    // errno set.
    if (!listAt(dirfd, name, &entries)) return errno == ENOENT;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return false;
    bool ok = true;
    for (const std::string &e : entries) {
        if (unlinkat(fd, e.c_str(), 0) == 0) continue;
        // Unlinking a directory without AT_REMOVEDIR fails, with EISDIR on Linux or EPERM
        // elsewhere; such an entry is removed by recursion.
        if ((errno == EISDIR || errno == EPERM) && removeTreeAt(fd, e.c_str())) continue;
        // The remaining entries are still tried, but the final removal of name is then skipped.
        ok = false;
    }
    close(fd);
    return ok && unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

} // namespace

clusterBackupDir::~clusterBackupDir() {
    if (fd_ == -1) return;
    // staged_ is true only between stage() and the rename in commit(), so a set already renamed to
    // the complete name is left for finish or the next run.
    if (staged_) removeTreeAt(fd_, kPartial);
    close(fd_); // and with it the lock
}

bool clusterBackupDir::isSnapshotName(const std::string &name) {
    static const std::string prefix = "vorn-node-", suffix = ".vdb";
    return name.size() > prefix.size() + suffix.size() &&
           name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void clusterBackupDir::fail(const char *what, const std::string &name, int err) {
    clusterManagerLogErr("[ERR] %s %s%s: %s\n", what, dir_.c_str(), name.c_str(), strerror(err));
}

bool clusterBackupDir::syncDir(int fd, const char *what) {
    // A rename or removal lasts through a crash only once its directory is
    // on disk.
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return true;
    fail("Could not flush", what, errno);
    return false;
}

bool clusterBackupDir::open(const char *dir) {
    dir_ = dir;
    // The trailing "/" lets fail() and stagedPath() append names straight on.
    if (dir_.empty() || dir_.back() != '/') dir_ += '/';
    fd_ = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ == -1) {
        clusterManagerLogErr("[ERR] Cannot open the backup directory %s: %s\n", dir,
                             strerror(errno));
        return false;
    }
    // LOCK_NB makes a second run fail at once; fd_ is already set, so even after a false return
    // here the destructor closes it.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            clusterManagerLogErr("[ERR] Another backup is being written into %s\n", dir);
        else
            clusterManagerLogErr("[ERR] Cannot lock the backup directory %s: %s\n", dir,
                                 strerror(errno));
        return false;
    }
    // A partial set is never put in place: without a rename to the complete name it may lack
    // files.
    if (existsAt(fd_, kPartial)) {
        clusterManagerLogWarn("*** Removing the unfinished backup an interrupted run left in "
                              "%s%s\n",
                              dir_.c_str(), kPartial);
        if (!removeTreeAt(fd_, kPartial)) {
            fail("Cannot remove", kPartial, errno);
            return false;
        }
    }
    // Complete is tried before moving because finish(kComplete) itself goes on through the moving
    // name.
    for (const char *stage : {kComplete, kMoving}) {
        if (!existsAt(fd_, stage)) continue;
        clusterManagerLogWarn("*** Putting in place the complete backup an interrupted run left "
                              "in %s%s\n",
                              dir_.c_str(), stage);
        if (!finish(stage)) return false;
    }
    return true;
}

bool clusterBackupDir::stage() {
    // mkdirat fails if the name exists, which open() has just made unlikely by deleting any
    // leftover.
    if (mkdirat(fd_, kPartial, 0755) != 0) {
        fail("Cannot create", kPartial, errno);
        return false;
    }
    staged_ = true;
    return true;
}

std::string clusterBackupDir::stagedPath(const std::string &name) const {
    return dir_ + kPartial + "/" + name;
}

bool clusterBackupDir::commit() {
    std::set<std::string> names;
    if (!listAt(fd_, kPartial, &names)) {
        fail("Cannot read", kPartial, errno);
        return false;
    }
    // What cannot be replaced is found before the old set is touched.
    for (const std::string &n : names) {
        struct stat st;
        // A directory bearing a file's name would stop its rename only after the old set was gone,
        // so it is refused here first.
        if (fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            fail("Cannot replace", n, EISDIR);
            return false;
        }
    }
    int sfd = openat(fd_, kPartial, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sfd == -1) {
        fail("Cannot open", kPartial, errno);
        return false;
    }
    // The staging directory's entries must be on disk before the rename declares the set complete.
    bool synced = syncDir(sfd, kPartial);
    close(sfd);
    if (!synced) return false;
    // From here on the new set is complete on disk: a run that stops now
    // leaves it for the next one to put in place.
    if (renameat(fd_, kPartial, fd_, kComplete) != 0) {
        fail("Cannot rename", kPartial, errno);
        return false;
    }
    // The set now lives under the complete name and must outlive this object.
    staged_ = false;
    if (!syncDir(fd_, "")) return false;
    return finish(kComplete);
}

bool clusterBackupDir::finish(const char *stage) {
    bool ok = [&] {
        // A resumed moving stage skips to the move: the old set is already gone.
        if (strcmp(stage, kComplete) == 0) {
            // The old set stops looking whole before any of its files goes.
            if (unlinkat(fd_, kNodesFile, 0) != 0 && errno != ENOENT) {
                fail("Cannot remove", kNodesFile, errno);
                return false;
            }
            if (!syncDir(fd_, "")) return false;
            std::set<std::string> fresh, present;
            if (!listAt(fd_, kComplete, &fresh) || !listAt(fd_, ".", &present)) {
                fail("Cannot read", "", errno);
                return false;
            }
            for (const std::string &n : present) {
                // Only snapshot names absent from the new set are removed; those in it are
                // replaced by the rename, and other files stay.
                if (!isSnapshotName(n) || fresh.count(n)) continue;
                if (unlinkat(fd_, n.c_str(), 0) != 0 && errno != ENOENT) {
                    fail("Cannot remove", n, errno);
                    return false;
                }
            }
            if (renameat(fd_, kComplete, fd_, kMoving) != 0) {
                fail("Cannot rename", kComplete, errno);
                return false;
            }
            if (!syncDir(fd_, "")) return false;
        }
        std::set<std::string> names;
        if (!listAt(fd_, kMoving, &names)) {
            fail("Cannot read", kMoving, errno);
            return false;
        }
        int sfd = openat(fd_, kMoving, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sfd == -1) {
            fail("Cannot open", kMoving, errno);
            return false;
        }
        // nodes.json last: the set looks whole only once it is.
        names.erase(kNodesFile);
        bool moved = true;
        for (const std::string &n : names) {
            // Names starting with "." inside the moving subdirectory are deleted instead of moved
            // up.
            int rc = n[0] == '.' ? unlinkat(sfd, n.c_str(), 0)
                                 : renameat(sfd, n.c_str(), fd_, n.c_str());
            if (rc != 0) {
                fail("Cannot put in place", n, errno);
                moved = false;
                break;
            }
        }
        if (moved) moved = syncDir(fd_, "");
        // A missing nodes.json there is accepted, as when a run stopped after moving it.
        if (moved && renameat(sfd, kNodesFile, fd_, kNodesFile) != 0 && errno != ENOENT) {
            fail("Cannot put in place", kNodesFile, errno);
            moved = false;
        }
        close(sfd);
        if (!moved || !syncDir(fd_, "")) return false;
        // AT_REMOVEDIR needs the subdirectory empty, so any entry left makes this fail.
        if (unlinkat(fd_, kMoving, AT_REMOVEDIR) != 0) {
            fail("Cannot remove", kMoving, errno);
            return false;
        }
        return syncDir(fd_, "");
    }();
    // Which subdirectory is named is decided at the moment of failure, from whether the moving one
    // exists.
    if (!ok)
        clusterManagerLogErr("[ERR] The new backup is complete in %s%s; run the backup again to "
                             "put it in place.\n",
                             dir_.c_str(), existsAt(fd_, kMoving) ? kMoving : kComplete);
    return ok;
}
