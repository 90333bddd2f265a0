#include "cluster/parallel.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "cli/config.h"
#include "cli/connection.h"
#include "cluster/log.h"
#include "cluster/migrate.h"
#include "cluster/options.h"
#include "cluster/pace.h"
#include "cluster/reply_ptr.h"
#include "hivorn/read.h"
#include "support/util_time.h"

namespace {

using Callback = std::function<void(clusterManagerReplyPtr)>;

class Runner;

// One slot in flight: marks, keys batch by batch, then the new owner
// announced to every master at once. Each step is a request whose
// reply continues the move.
class Move {
  public:
    Move(Runner *runner, size_t run, clusterManagerNode *source, clusterManagerNode *target,
         int slot, int opts)
        : runner_(runner), run_(run), source_(source), target_(target), slot_(slot), opts_(opts) {}
    void start();

  private:
    void mark(clusterManagerNode *n, clusterManagerNode *other, const char *state,
              std::function<void()> next);
    void fetchKeys();
    void onKeys(clusterManagerReplyPtr keys);
    void sendBatch(std::shared_ptr<clusterManagerReplyPtr> keys);
    void onMigrate(std::shared_ptr<clusterManagerReplyPtr> keys, clusterManagerReplyPtr reply);
    void finishKeysAlone(clusterManagerSlotBatch *first);
    void announce();
    void done(bool ok);

    Runner *runner_;
    size_t run_;
    clusterManagerNode *source_, *target_;
    int slot_, opts_;
    std::vector<clusterManagerNode *> masters_;
    std::vector<std::string> last_batch_; // the keys the last MIGRATE took
    bool migrate_failed_ = false;         // the keys went on without the runner
};

class Runner {
  public:
    Runner(std::vector<clusterManagerMoveRun> &runs, int parallel, int opts,
           const clusterManagerMoveEvents &events)
        : runs_(runs), parallel_(parallel), opts_(opts | CLUSTER_MANAGER_OPT_QUIET),
          events_(events) {}

    int run();

    // Flushes what was queued on the node's connection and expects one
    // reply there within ms; cb gets it (null when none came).
    void expect(clusterManagerNode *n, int ms, Callback cb);
    // Waits for every reply the node still owes, so that the caller can use
    // the connection as a blocking one.
    void idle(clusterManagerNode *n);
    void at(long long us, std::function<void()> fn) { timers_.push_back({us, std::move(fn)}); }
    void moveDone(size_t run, bool ok);
    void failing(size_t run) {
        if (events_.failing) events_.failing(run);
    }
    void keysMoved(size_t n) {
        if (events_.keys) events_.keys(n);
    }

  private:
    struct Pending {
        Callback cb;
        long long deadline;
    };
    struct Timer {
        long long at;
        std::function<void()> fn;
    };

    void startMoves();
    void dispatchReady();
    void failNode(clusterManagerNode *n);
    void readNode(clusterManagerNode *n);
    void waitOnce();

    std::vector<clusterManagerMoveRun> &runs_;
    int parallel_, opts_;
    const clusterManagerMoveEvents &events_;
    int running_ = 0;
    bool stopped_ = false;
    std::vector<std::unique_ptr<Move>> moves_;
    std::unordered_map<clusterManagerNode *, std::deque<Pending>> owed_;
    std::deque<std::pair<Callback, clusterManagerReplyPtr>> ready_;
    std::vector<Timer> timers_;
};

void Runner::expect(clusterManagerNode *n, int ms, Callback cb) {
    vornContext *c = n->context;
    if (c != nullptr) cliFlushContext(c);
    if (c == nullptr || c->err) {
        ready_.emplace_back(std::move(cb), nullptr);
        return;
    }
    std::deque<Pending> &q = owed_[n];
    // Replies come in order: this one cannot come before those owed already.
    long long deadline = ustime() + static_cast<long long>(ms) * 1000;
    if (!q.empty()) deadline = std::max(deadline, q.back().deadline);
    q.push_back({std::move(cb), deadline});
}

void Runner::failNode(clusterManagerNode *n) {
    std::deque<Pending> &q = owed_[n];
    while (!q.empty()) {
        ready_.emplace_back(std::move(q.front().cb), nullptr);
        q.pop_front();
    }
}

void Runner::readNode(clusterManagerNode *n) {
    vornContext *c = n->context;
    std::deque<Pending> &q = owed_[n];
    if (vornBufferRead(c) != VORN_OK) {
        failNode(n);
        return;
    }
    while (!q.empty()) {
        void *raw = nullptr;
        if (vornReaderGetReply(c->reader, &raw) != VORN_OK) {
            __vornSetError(c, c->reader->err, c->reader->errstr);
            failNode(n);
            return;
        }
        if (raw == nullptr) break;
        ready_.emplace_back(std::move(q.front().cb),
                            clusterManagerReplyPtr(static_cast<vornReply *>(raw)));
        q.pop_front();
    }
}

void Runner::idle(clusterManagerNode *n) {
    std::deque<Pending> &q = owed_[n];
    if (q.empty()) return;
    // The longest reply owed is a MIGRATE's.
    clusterManagerLongerWait wait(
        n, clusterManagerMigrateReplyTimeout(cluster_manager_command.timeout));
    while (!q.empty()) {
        void *raw = nullptr;
        Pending p = std::move(q.front());
        q.pop_front();
        if (vornGetReply(n->context, &raw) != VORN_OK) raw = nullptr;
        // What a reply continues only queues requests, never waits for one.
        p.cb(clusterManagerReplyPtr(static_cast<vornReply *>(raw)));
    }
}

void Runner::dispatchReady() {
    while (!ready_.empty()) {
        auto [cb, reply] = std::move(ready_.front());
        ready_.pop_front();
        cb(std::move(reply));
    }
}

void Runner::moveDone(size_t run, bool ok) {
    clusterManagerMoveRun &r = runs_[run];
    r.active = false;
    running_--;
    if (!ok) {
        r.failed = true;
        stopped_ = true;
        return;
    }
    r.moved++;
    if (events_.moved) events_.moved(run);
}

void Runner::startMoves() {
    // A run holds its nodes from its first move to its last, so later runs
    // sharing a node wait for it and every node is in one move at a time.
    std::set<clusterManagerNode *> held;
    for (size_t i = 0; i < runs_.size() && !stopped_; i++) {
        clusterManagerMoveRun &r = runs_[i];
        if (r.failed || static_cast<size_t>(r.moved) == r.slots.size()) continue;
        bool free = !held.count(r.source) && !held.count(r.target);
        held.insert(r.source);
        held.insert(r.target);
        if (r.active || !free || running_ >= parallel_) continue;
        r.active = true;
        running_++;
        if (r.moved == 0 && events_.started) events_.started(i);
        moves_.push_back(
            std::make_unique<Move>(this, i, r.source, r.target, r.slots[r.moved], opts_));
        moves_.back()->start();
        dispatchReady();
    }
}

void Runner::waitOnce() {
    long long now = ustime();
    // Timers due first: they only queue requests.
    std::vector<Timer> due;
    for (size_t i = 0; i < timers_.size();) {
        if (timers_[i].at <= now) {
            due.push_back(std::move(timers_[i]));
            timers_.erase(timers_.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
    for (Timer &t : due)
        t.fn();
    if (!due.empty()) return;

    std::vector<pollfd> fds;
    std::vector<clusterManagerNode *> nodes;
    long long wake = LLONG_MAX;
    for (auto &[n, q] : owed_) {
        if (q.empty()) continue;
        if (q.front().deadline <= now) {
            // As a blocking read would have ended: the connection is given up.
            __vornSetError(n->context, VORN_ERR_TIMEOUT, "recv timeout");
            failNode(n);
            continue;
        }
        wake = std::min(wake, q.front().deadline);
        fds.push_back({n->context->fd, POLLIN, 0});
        nodes.push_back(n);
    }
    for (const Timer &t : timers_)
        wake = std::min(wake, t.at);
    if (!ready_.empty()) return;
    if (fds.empty() && wake == LLONG_MAX) return;
    long long ms = wake == LLONG_MAX ? -1 : (wake - now + 999) / 1000;
    int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n <= 0) return;
    for (size_t i = 0; i < fds.size(); i++)
        if (fds[i].revents != 0) readNode(nodes[i]);
}

int Runner::run() {
    for (;;) {
        if (!stopped_) startMoves();
        dispatchReady();
        if (running_ == 0) break;
        waitOnce();
        dispatchReady();
    }
    for (const clusterManagerMoveRun &r : runs_)
        if (r.failed) return 0;
    return 1;
}

void Move::start() {
    if (opts_ & CLUSTER_MANAGER_OPT_COLD) {
        fetchKeys();
        return;
    }
    // The marks of clusterManagerMoveSlotBegin, importing on the target
    // first, each a request whose reply continues the move: the other moves
    // go on meanwhile.
    mark(target_, source_, "importing",
         [this] { mark(source_, target_, "migrating", [this] { fetchKeys(); }); });
}

void Move::mark(clusterManagerNode *n, clusterManagerNode *other, const char *state,
                std::function<void()> next) {
    if (n->context != nullptr && !n->context->err)
        vornAppendCommand(n->context, "CLUSTER SETSLOT %d %s %s", slot_, state, other->name);
    runner_->expect(n, clusterManagerReplyTimeout(),
                    [this, n, next = std::move(next)](clusterManagerReplyPtr r) {
                        if (r == nullptr || r->type == VORN_REPLY_ERROR) {
                            runner_->failing(run_);
                            clusterManagerCheckVornReply(n, r.get(), nullptr);
                            done(false);
                            return;
                        }
                        next();
                    });
}

void Move::fetchKeys() {
    const clusterManagerCommand &cmd = cluster_manager_command;
    vornAppendCommand(source_->context, "CLUSTER GETKEYSINSLOT %d %d", slot_,
                      clusterManagerPacedBatch(cmd.pipeline));
    runner_->expect(source_, clusterManagerReplyTimeout(),
                    [this](clusterManagerReplyPtr r) { onKeys(std::move(r)); });
}

void Move::onKeys(clusterManagerReplyPtr keys) {
    if (keys == nullptr || !clusterManagerIsKeyBatch(keys.get())) {
        clusterManagerSlotBatch first{std::move(keys), false, nullptr};
        finishKeysAlone(&first);
        return;
    }
    if (keys->elements == 0) {
        announce();
        return;
    }
    // A node offering the keys it just gave away again is left to the
    // transfer alone, which gives up on it.
    std::vector<std::string> batch;
    for (size_t i = 0; i < keys->elements; i++)
        batch.emplace_back(keys->element[i]->str, keys->element[i]->len);
    if (batch == last_batch_) {
        clusterManagerSlotBatch first{std::move(keys), false, nullptr};
        finishKeysAlone(&first);
        return;
    }
    last_batch_ = std::move(batch);
    long long wait = clusterManagerPaceReserve(keys->elements);
    auto held = std::make_shared<clusterManagerReplyPtr>(std::move(keys));
    if (wait > 0)
        runner_->at(ustime() + wait, [this, held] { sendBatch(held); });
    else
        sendBatch(held);
}

void Move::sendBatch(std::shared_ptr<clusterManagerReplyPtr> keys) {
    const clusterManagerCommand &cmd = cluster_manager_command;
    clusterManagerAppendMigrate(source_, target_, keys->get(), cmd.timeout);
    // The next batch is asked for with the MIGRATE: the source answers it
    // once the MIGRATE is through, one round trip per batch instead of two.
    if (source_->context != nullptr && !source_->context->err)
        vornAppendCommand(source_->context, "CLUSTER GETKEYSINSLOT %d %d", slot_,
                          clusterManagerPacedBatch(cmd.pipeline));
    runner_->expect(source_, clusterManagerMigrateReplyTimeout(cmd.timeout),
                    [this, keys](clusterManagerReplyPtr r) { onMigrate(keys, std::move(r)); });
    runner_->expect(source_, clusterManagerReplyTimeout(), [this](clusterManagerReplyPtr r) {
        // After a failed MIGRATE the transfer has gone on alone.
        if (migrate_failed_) return;
        onKeys(std::move(r));
    });
}

void Move::onMigrate(std::shared_ptr<clusterManagerReplyPtr> keys, clusterManagerReplyPtr reply) {
    if (reply == nullptr || reply->type == VORN_REPLY_ERROR) {
        // Existing keys, an unserved slot and plain failures are handled
        // as a move alone handles them, with the connections to itself.
        migrate_failed_ = true;
        clusterManagerSlotBatch first{std::move(*keys), true, std::move(reply)};
        finishKeysAlone(&first);
        return;
    }
    runner_->keysMoved((*keys)->elements);
}

void Move::finishKeysAlone(clusterManagerSlotBatch *first) {
    runner_->idle(source_);
    runner_->idle(target_);
    runner_->failing(run_);
    const clusterManagerCommand &cmd = cluster_manager_command;
    if (!clusterManagerMigrateKeysInSlot(source_, target_, slot_, cmd.timeout, cmd.pipeline, 0,
                                         nullptr, opts_, first)) {
        done(false);
        return;
    }
    announce();
}

void Move::announce() {
    if (opts_ & CLUSTER_MANAGER_OPT_COLD) {
        done(true);
        return;
    }
    // Every master is told at once; the move ends with the last answer,
    // failed when any master refused.
    masters_.clear();
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (!flaggedSlave(n)) masters_.push_back(n);
    });
    if (masters_.empty()) {
        done(true);
        return;
    }
    auto left = std::make_shared<size_t>(masters_.size());
    auto ok = std::make_shared<bool>(true);
    for (clusterManagerNode *n : masters_) {
        if (n->context != nullptr && !n->context->err)
            vornAppendCommand(n->context, "CLUSTER SETSLOT %d %s %s", slot_, "node",
                              target_->name);
        runner_->expect(n, clusterManagerReplyTimeout(),
                        [this, n, left, ok](clusterManagerReplyPtr r) {
                            const bool refused = r == nullptr || r->type == VORN_REPLY_ERROR;
                            if (refused && *ok) runner_->failing(run_);
                            if (!clusterManagerCheckOwnerReply(n, r.get(), nullptr)) *ok = false;
                            if (--*left == 0) done(*ok);
                        });
    }
}

void Move::done(bool ok) {
    if (ok && (opts_ & CLUSTER_MANAGER_OPT_UPDATE)) {
        source_->slots[slot_] = 0;
        target_->slots[slot_] = 1;
    }
    runner_->moveDone(run_, ok);
}

} // namespace

int clusterManagerRunMoves(std::vector<clusterManagerMoveRun> &runs, int parallel, int opts,
                           const clusterManagerMoveEvents &events) {
    Runner runner(runs, parallel < 1 ? 1 : parallel, opts, events);
    return runner.run();
}
