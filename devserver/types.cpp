// Commands of the aggregate types: lists, sets, hashes, sorted sets and a
// minimal stream.
#include "server.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/socket.h>

namespace dev {

// ---- lists ----
static void pushGeneric(Client &c, Args &a, bool left) {
    // pushGeneric creates the key when it is missing and pushes the elements one by one in
    // argument order, so at the head the last argument ends up first: LPUSH k a b c leaves the
    // list as c, b, a. The reply is the list length after all pushes.
    bool bad;
    List *l = getOrCreate<List>(c, a[1], bad);
    if (bad) return;
    for (size_t i = 2; i < a.size(); i++)
        left ? l->push_front(a[i]) : l->push_back(a[i]);
    c.out.integer((long long)l->size());
}
static void lpushCmd(Client &c, Args &a) {
    pushGeneric(c, a, true);
}
static void rpushCmd(Client &c, Args &a) {
    pushGeneric(c, a, false);
}

// A count of -1 stands for "no count argument given". That choice picks the reply shape: a single
// bulk string without a count, an array with one. Any argument after the count is a syntax error.
static void popGeneric(Client &c, Args &a, bool left) {
    long long count = -1;
    if (a.size() > 3) return c.out.error(kSyntax);
    if (a.size() == 3 && (!toLL(a[2], count) || count < 0))
        return c.out.error("ERR value is out of range, must be positive");
    bool bad;
    List *l = getTyped<List>(c, a[1], bad);
    if (bad) return;
    // A missing key replies with a null array when a count was given and with a plain null
    // otherwise. A count of 0 on an existing list skips the loop and replies with an empty array.
    if (!l) return count >= 0 ? c.out.nullArray() : c.out.null();
    if (count < 0) {
        std::string v = left ? l->front() : l->back();
        left ? l->pop_front() : l->pop_back();
        c.out.bulk(v);
    } else {
        std::vector<std::string> r;
        // The loop stops early when the list runs out, so a count larger than the list returns
        // every element in pop order.
        while (count-- > 0 && !l->empty()) {
            r.push_back(left ? l->front() : l->back());
            left ? l->pop_front() : l->pop_back();
        }
        c.out.bulks(r);
    }
    // Called after every pop, so that a list emptied here goes through dropIfEmpty before the
    // command ends.
    dropIfEmpty(c, a[1]);
}
static void lpopCmd(Client &c, Args &a) {
    popGeneric(c, a, true);
}
static void rpopCmd(Client &c, Args &a) {
    popGeneric(c, a, false);
}

// BLPOP key [key ...] timeout: the first element of the first non-empty
// list; when all are empty the connection waits (reading no further
// requests) until one is pushed, the timeout passes (0: never) or the client
// goes away. Kept minimal: the pop is not fed to replicas.
static bool blpopServe(Client &c, const std::vector<std::string> &keys) {
    // Keys are tried in argument order, and the first non-empty list wins. A true result means a
    // reply has already been written, either the popped pair or the error behind a set bad flag.
    // False means nothing was written and every key was missing or empty.
    for (const std::string &k : keys) {
        bool bad;
        List *l = getTyped<List>(c, k, bad);
        if (bad) return true;
        if (l == nullptr || l->empty()) continue;
        std::string v = l->front();
        l->pop_front();
        dropIfEmpty(c, k);
        // The reply is a two-element array holding the key the element came from and the element
        // itself.
        c.out.array(2);
        c.out.bulk(k);
        c.out.bulk(v);
        return true;
    }
    return false;
}
static void blpopCmd(Client &c, Args &a) {
    double secs;
    if (!toDouble(a.back(), secs) || secs < 0)
        return c.out.error("ERR timeout is not a float or out of range");
    // The timeout is the last argument, so the keys are everything between the command name and
    // the timeout.
    std::vector<std::string> keys(a.begin() + 1, a.end() - 1);
    if (blpopServe(c, keys)) return;
    // Inside MULTI or EXEC the command answers at once with a null array instead of installing a
    // waiter.
    if (c.in_multi || c.in_exec) return c.out.nullArray(); // a transaction never waits
    // A deadline of 0 means wait with no limit. Otherwise the seconds are turned into an absolute
    // time in milliseconds, for example a timeout of 1.5 becomes now plus 1500.
    long long deadline = secs > 0 ? nowMs() + (long long)(secs * 1000) : 0;
    constexpr long long kRecheckMs = 10;
    // The lambda holds its own copy of the keys and the deadline. It is driven through produce and
    // produce_at, and its parameter c shadows the outer client.
    c.produce = [keys, deadline](Client &c) {
        char b;
        // MSG_PEEK leaves any pending bytes unread, and MSG_DONTWAIT keeps the check from
        // blocking. A result of 0 means the peer closed the connection.
        if (recv(c.conn.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            freeClient(c); // the client went away: nothing is popped for it
            return;
        }
        // Each wake-up retries every key in the original order, so a push to any of them is picked
        // up within one recheck interval.
        bool done = blpopServe(c, keys);
        if (!done && deadline > 0 && nowMs() >= deadline) {
            c.out.nullArray();
            done = true;
        }
        if (done) {
            // Clearing produce destroys this lambda, so the return must follow at once. Nothing
            // after this point may touch keys or deadline.
            c.produce = nullptr; // last: this ends the lambda's captures
            return;
        }
        // When nothing was served and the deadline has not passed, the check is re-armed 10 ms
        // later.
        c.produce_at = nowMs() + kRecheckMs;
    };
    // The first check after the immediate attempt above runs one recheck interval from now.
    c.produce_at = nowMs() + kRecheckMs;
}

// Normalises start/stop the usual way; false when the range is empty.
static bool normRange(long long &start, long long &stop, long long n) {
    // Negative indexes count from the end. Example with n = 5: start -2 and stop -1 become 3 and
    // 4. A start of -10 becomes -5 and is clamped to 0. A stop of 100 is cut to 4. A start of 5 or
    // more, or a stop still negative after adding n, gives an empty range.
    if (start < 0) start += n;
    if (stop < 0) stop += n;
    if (start < 0) start = 0;
    if (start > stop || start >= n) return false;
    if (stop >= n) stop = n - 1;
    return true;
}

static void lrangeCmd(Client &c, Args &a) {
    long long start, stop;
    if (!toLL(a[2], start) || !toLL(a[3], stop)) return c.out.error(kNotInt);
    bool bad;
    List *l = getTyped<List>(c, a[1], bad);
    if (bad) return;
    if (!l || !normRange(start, stop, (long long)l->size())) return c.out.array(0);
    // After normRange, start and stop are valid inclusive indexes, so the array length is known
    // before any element is written.
    c.out.array(size_t(stop - start + 1));
    for (long long i = start; i <= stop; i++)
        c.out.bulk((*l)[size_t(i)]);
}

static void llenCmd(Client &c, Args &a) {
    bool bad;
    List *l = getTyped<List>(c, a[1], bad);
    if (!bad) c.out.integer(l ? (long long)l->size() : 0);
}

static void lindexCmd(Client &c, Args &a) {
    long long i;
    if (!toLL(a[2], i)) return c.out.error(kNotInt);
    bool bad;
    List *l = getTyped<List>(c, a[1], bad);
    if (bad) return;
    if (!l) return c.out.null();
    // A negative index counts from the tail, so -1 is the last element. An index still out of
    // range after the shift replies null rather than an error.
    if (i < 0) i += (long long)l->size();
    if (i < 0 || i >= (long long)l->size()) return c.out.null();
    c.out.bulk((*l)[size_t(i)]);
}

// ---- sets ----
static void saddCmd(Client &c, Args &a) {
    bool bad;
    SetT *s = getOrCreate<SetT>(c, a[1], bad);
    if (bad) return;
    long long n = 0;
    // The reply is the sum of put's result for each member, so it reports how many members put
    // counted.
    for (size_t i = 2; i < a.size(); i++)
        n += s->put(a[i], Empty{});
    c.out.integer(n);
}
static void sremCmd(Client &c, Args &a) {
    bool bad;
    SetT *s = getTyped<SetT>(c, a[1], bad);
    if (bad) return;
    long long n = 0;
    // A missing key removes nothing and replies 0. Only an existing set is touched and then
    // checked with dropIfEmpty.
    if (s)
        for (size_t i = 2; i < a.size(); i++)
            n += s->erase(a[i]);
    c.out.integer(n);
    dropIfEmpty(c, a[1]);
}
static void smembersCmd(Client &c, Args &a) {
    bool bad;
    SetT *s = getTyped<SetT>(c, a[1], bad);
    if (bad) return;
    // The set header carries the member count before the members are written, with 0 and no
    // members for a missing key.
    c.out.set(s ? s->size() : 0);
    if (s)
        for (auto &[m, e] : s->items)
            c.out.bulk(m);
}
static void scardCmd(Client &c, Args &a) {
    bool bad;
    SetT *s = getTyped<SetT>(c, a[1], bad);
    if (!bad) c.out.integer(s ? (long long)s->size() : 0);
}
static void sismemberCmd(Client &c, Args &a) {
    bool bad;
    SetT *s = getTyped<SetT>(c, a[1], bad);
    if (!bad) c.out.integer(s && s->find(a[2]) ? 1 : 0);
}

// ---- hashes ----
static void hsetCmd(Client &c, Args &a) {
    // A valid call has an even argument count (name, key, then field/value pairs), so an odd count
    // means a field without a value.
    if (a.size() % 2 != 0) return wrongArity(c, a[0]);
    bool bad;
    HashT *h = getOrCreate<HashT>(c, a[1], bad);
    if (bad) return;
    long long n = 0;
    for (size_t i = 2; i + 1 < a.size(); i += 2)
        n += h->put(a[i], a[i + 1]);
    // HMSET shares this handler and differs only in replying OK instead of the count.
    if (ieq(a[0], "hmset")) return c.out.ok();
    c.out.integer(n);
}
static void hsetnxCmd(Client &c, Args &a) {
    bool bad;
    HashT *h = getOrCreate<HashT>(c, a[1], bad);
    if (bad) return;
    // An existing field is left unchanged and replies 0. The key may still have been created above
    // if it did not exist.
    if (h->find(a[2])) return c.out.integer(0);
    h->put(a[2], a[3]);
    c.out.integer(1);
}
static void hgetCmd(Client &c, Args &a) {
    bool bad;
    HashT *h = getTyped<HashT>(c, a[1], bad);
    if (bad) return;
    std::string *v = h ? h->find(a[2]) : nullptr;
    v ? c.out.bulk(*v) : c.out.null();
}
static void hmgetCmd(Client &c, Args &a) {
    bool bad;
    HashT *h = getTyped<HashT>(c, a[1], bad);
    if (bad) return;
    // One reply slot is written per requested field, with null for each field that is missing and
    // for every field when the key is missing.
    c.out.array(a.size() - 2);
    for (size_t i = 2; i < a.size(); i++) {
        std::string *v = h ? h->find(a[i]) : nullptr;
        v ? c.out.bulk(*v) : c.out.null();
    }
}
static void hdelCmd(Client &c, Args &a) {
    bool bad;
    HashT *h = getTyped<HashT>(c, a[1], bad);
    if (bad) return;
    long long n = 0;
    if (h)
        for (size_t i = 2; i < a.size(); i++)
            n += h->erase(a[i]);
    c.out.integer(n);
    dropIfEmpty(c, a[1]);
}
static void hgetallCmd(Client &c, Args &a) {
    bool bad;
    HashT *h = getTyped<HashT>(c, a[1], bad);
    if (bad) return;
    // The map header is sized as the field count, and each field is followed by its value.
    c.out.map(h ? h->size() : 0);
    if (h)
        for (auto &[f, v] : h->items) {
            c.out.bulk(f);
            c.out.bulk(v);
        }
}
static void hlenCmd(Client &c, Args &a) {
    bool bad;
    HashT *h = getTyped<HashT>(c, a[1], bad);
    if (!bad) c.out.integer(h ? (long long)h->size() : 0);
}
static void hkeysvals(Client &c, Args &a, bool keys) {
    bool bad;
    HashT *h = getTyped<HashT>(c, a[1], bad);
    if (bad) return;
    c.out.array(h ? h->size() : 0);
    if (h)
        for (auto &[f, v] : h->items)
            c.out.bulk(keys ? f : v);
}
static void hkeysCmd(Client &c, Args &a) {
    hkeysvals(c, a, true);
}
static void hvalsCmd(Client &c, Args &a) {
    hkeysvals(c, a, false);
}
static void hexistsCmd(Client &c, Args &a) {
    bool bad;
    HashT *h = getTyped<HashT>(c, a[1], bad);
    if (!bad) c.out.integer(h && h->find(a[2]) ? 1 : 0);
}
static void hincrbyCmd(Client &c, Args &a) {
    long long by, v = 0;
    // The increment is checked before the key is touched, so a bad increment creates nothing.
    if (!toLL(a[3], by)) return c.out.error(kNotInt);
    bool bad;
    HashT *h = getOrCreate<HashT>(c, a[1], bad);
    if (bad) return;
    std::string *cur = h->find(a[2]);
    // A missing field starts from 0. An existing field must parse as an integer, or the command
    // fails without a change.
    if (cur && !toLL(*cur, v)) return c.out.error("ERR hash value is not an integer");
    // Overflow is checked before adding so that the signed addition itself never overflows.
    // Example: v = INT64_MAX - 1 and by = 2 gives v > INT64_MAX - 2, so the command returns an
    // error.
    if ((by > 0 && v > INT64_MAX - by) || (by < 0 && v < INT64_MIN - by))
        return c.out.error("ERR increment or decrement would overflow");
    v += by;
    h->put(a[2], std::to_string(v));
    c.out.integer(v);
}

// ---- sorted sets ----
static void zsetAdd(ZSet &z, const std::string &m, double score) {
    // scores maps member to score, and order holds (score, member) pairs, so members with equal
    // scores sort by member text. The old pair must be erased before the score changes, or order
    // would keep a stale entry for the member.
    auto it = z.scores.find(m);
    if (it != z.scores.end()) {
        z.order.erase({it->second, m});
        it->second = score;
    } else {
        z.scores.emplace(m, score);
    }
    z.order.insert({score, m});
}

static void zaddCmd(Client &c, Args &a) {
    bool nx = false, xx = false, gt = false, lt = false, ch = false, incr = false;
    size_t i = 2;
    // Option words are read until the first token that is not an option. Everything after that
    // must be score/member pairs.
    for (; i < a.size(); i++) {
        std::string o = lower(a[i]);
        if (o == "nx")
            nx = true;
        else if (o == "xx")
            xx = true;
        else if (o == "gt")
            gt = true;
        else if (o == "lt")
            lt = true;
        else if (o == "ch")
            ch = true;
        else if (o == "incr")
            incr = true;
        else
            break;
    }
    size_t n = a.size() - i;
    if (n == 0 || n % 2) return c.out.error(kSyntax);
    if (nx && xx) return c.out.error("ERR XX and NX options at the same time are not compatible");
    if ((gt && nx) || (lt && nx) || (gt && lt))
        return c.out.error("ERR GT, LT, and/or NX options at the same time are not compatible");
    if (incr && n != 2)
        return c.out.error("ERR INCR option supports a single increment-element pair");
    // Every score is parsed before anything is changed, so an invalid float leaves the set
    // untouched.
    std::vector<double> scores;
    for (size_t j = i; j < a.size(); j += 2) {
        double d;
        if (!toDouble(a[j], d)) return c.out.error("ERR value is not a valid float");
        scores.push_back(d);
    }
    bool bad;
    ZSet *z = getTyped<ZSet>(c, a[1], bad);
    if (bad) return;
    if (!z) {
        // With XX a missing key is never created. The reply is null under INCR and 0 otherwise.
        if (xx) return incr ? c.out.null() : c.out.integer(0);
        z = getOrCreate<ZSet>(c, a[1], bad);
    }
    long long added = 0, changed = 0;
    double last = 0;
    bool skipped = false;
    // j walks the score positions, with the member at j + 1, and k indexes the scores parsed
    // above.
    for (size_t j = i, k = 0; j < a.size(); j += 2, k++) {
        const std::string &m = a[j + 1];
        double s = scores[k];
        auto it = z->scores.find(m);
        if (it == z->scores.end()) {
            if (xx) {
                skipped = true;
                continue;
            }
            zsetAdd(*z, m, s);
            added++;
            last = s;
        } else {
            if (nx) {
                skipped = true;
                continue;
            }
            // With INCR the given value is added to the current score. Otherwise it replaces the
            // score. Adding opposite infinities gives NaN, which is rejected.
            double ns = incr ? it->second + s : s;
            if (std::isnan(ns)) return c.out.error("ERR resulting score is not a number (NaN)");
            if ((gt && ns <= it->second) || (lt && ns >= it->second)) {
                skipped = true;
                continue;
            }
            // Writing the same score again is neither re-inserted nor counted as changed, though
            // it still becomes the INCR reply.
            if (ns != it->second) {
                zsetAdd(*z, m, ns);
                changed++;
            }
            last = ns;
        }
    }
    // This check covers a key created above that ended up with no members.
    dropIfEmpty(c, a[1]);
    // INCR replies with the resulting score, or null when the option flags skipped the update.
    // Without INCR, CH adds updated members to the added count.
    if (incr) return skipped ? c.out.null() : c.out.dbl(last);
    c.out.integer(ch ? added + changed : added);
}

static void zrangeCmd(Client &c, Args &a) {
    long long start, stop;
    bool withscores = false, rev = false;
    // Options start after key, start and stop, and any unknown word is a syntax error.
    for (size_t i = 4; i < a.size(); i++) {
        if (ieq(a[i], "withscores"))
            withscores = true;
        else if (ieq(a[i], "rev"))
            rev = true;
        else
            return c.out.error(kSyntax);
    }
    if (ieq(a[0], "zrevrange")) rev = true;
    if (!toLL(a[2], start) || !toLL(a[3], stop)) return c.out.error(kNotInt);
    bool bad;
    ZSet *z = getTyped<ZSet>(c, a[1], bad);
    if (bad) return;
    if (!z || !normRange(start, stop, (long long)z->size())) return c.out.array(0);
    // The sorted order is copied into a pointer vector so ranks can be indexed directly. Reversing
    // it makes start and stop count from the highest score under REV or ZREVRANGE.
    std::vector<const std::pair<double, std::string> *> v;
    for (auto &p : z->order)
        v.push_back(&p);
    if (rev) std::reverse(v.begin(), v.end());
    size_t n = size_t(stop - start + 1);
    // With protocol 3, WITHSCORES gives an array of [member, double] pairs. Otherwise the reply is
    // a flat array where each score follows its member as a formatted bulk string, which is why
    // the length there is 2n.
    if (withscores && c.out.proto == 3) {
        c.out.array(n);
        for (long long i = start; i <= stop; i++) {
            c.out.array(2);
            c.out.bulk(v[size_t(i)]->second);
            c.out.dbl(v[size_t(i)]->first);
        }
        return;
    }
    c.out.array(withscores ? 2 * n : n);
    for (long long i = start; i <= stop; i++) {
        c.out.bulk(v[size_t(i)]->second);
        if (withscores) c.out.bulk(fmtDouble(v[size_t(i)]->first));
    }
}

static void zcardCmd(Client &c, Args &a) {
    bool bad;
    ZSet *z = getTyped<ZSet>(c, a[1], bad);
    if (!bad) c.out.integer(z ? (long long)z->size() : 0);
}
static void zscoreCmd(Client &c, Args &a) {
    bool bad;
    ZSet *z = getTyped<ZSet>(c, a[1], bad);
    if (bad) return;
    if (!z) return c.out.null();
    auto it = z->scores.find(a[2]);
    if (it == z->scores.end()) return c.out.null();
    c.out.dbl(it->second);
}
static void zremCmd(Client &c, Args &a) {
    bool bad;
    ZSet *z = getTyped<ZSet>(c, a[1], bad);
    if (bad) return;
    long long n = 0;
    if (z)
        for (size_t i = 2; i < a.size(); i++) {
            // The member is erased from order first, using the score still held by the iterator,
            // and only then from scores.
            auto it = z->scores.find(a[i]);
            if (it == z->scores.end()) continue;
            z->order.erase({it->second, a[i]});
            z->scores.erase(it);
            n++;
        }
    c.out.integer(n);
    dropIfEmpty(c, a[1]);
}

// ---- streams ----
static bool parseId(const std::string &s, uint64_t &ms, uint64_t &seq, bool &seq_given,
                    uint64_t dflt_seq) {
    // An ID is "ms", "ms-seq" or "ms-*". A leading '-' is rejected by hand because strtoull would
    // accept a negative number.
    size_t dash = s.find('-');
    std::string a = s.substr(0, dash);
    char *end;
    if (a.empty() || a[0] == '-') return false;
    errno = 0;
    ms = strtoull(a.c_str(), &end, 10);
    if (*end || errno) return false;
    // Without a dash, seq takes dflt_seq. This is 0 for a range start and UINT64_MAX for a range
    // end, so an end of "5" covers every entry with ms 5.
    seq_given = dash != std::string::npos;
    if (!seq_given) {
        seq = dflt_seq;
        return true;
    }
    std::string b = s.substr(dash + 1);
    if (b == "*") {
        // "ms-*" reports no sequence so that the caller picks one.
        seq_given = false;
        return true;
    }
    if (b.empty() || b[0] == '-') return false;
    seq = strtoull(b.c_str(), &end, 10);
    return !*end && !errno;
}

static std::string idText(uint64_t ms, uint64_t seq) {
    return std::to_string(ms) + "-" + std::to_string(seq);
}

static void xaddCmd(Client &c, Args &a) {
    size_t i = 2;
    bool nomkstream = false;
    // NOMKSTREAM may only come directly after the key.
    if (ieq(a[i], "nomkstream")) {
        nomkstream = true;
        i++;
    }
    if (i >= a.size()) return wrongArity(c, "xadd");
    const std::string id = a[i++];
    // At least one field/value pair must follow the ID, and the pairs must be complete.
    if (i >= a.size() || (a.size() - i) % 2) return wrongArity(c, "xadd");
    bool bad;
    Stream *st = getTyped<Stream>(c, a[1], bad);
    if (bad) return;
    uint64_t ms, seq = 0;
    // With "*" the clock gives ms. If the clock is not ahead of the stream's last ID, the last ms
    // is reused with the next sequence: last 1000-3 with a clock of 999 gives 1000-4.
    if (id == "*") {
        ms = uint64_t(nowMs());
        if (st && ms <= st->last_ms) {
            ms = st->last_ms;
            seq = st->last_seq + 1;
        }
    } else {
        bool seq_given;
        if (!parseId(id, ms, seq, seq_given, 0))
            return c.out.error("ERR Invalid stream ID specified as stream command argument");
        // A missing sequence continues the stream when ms equals the last ms. Otherwise it starts
        // at 0, or at 1 when ms is 0 because 0-0 is not allowed.
        if (!seq_given) seq = (st && st->last_ms == ms) ? st->last_seq + 1 : (ms == 0 ? 1 : 0);
        if (ms == 0 && seq == 0)
            return c.out.error("ERR The ID specified in XADD must be greater than 0-0");
        // IDs must grow strictly, which keeps entries in ID order for xrangeCmd.
        if (st && (ms < st->last_ms || (ms == st->last_ms && seq <= st->last_seq)))
            return c.out.error("ERR The ID specified in XADD is equal or smaller than the "
                               "target stream top item");
    }
    // All ID checks run before the stream is created, so a rejected ID never leaves an empty key
    // behind. NOMKSTREAM on a missing key replies null.
    if (!st) {
        if (nomkstream) return c.out.null();
        st = getOrCreate<Stream>(c, a[1], bad);
    }
    // The remaining arguments are stored as the entry's flat field/value list.
    StreamEntry e{ms, seq, Args(a.begin() + long(i), a.end())};
    st->entries.push_back(std::move(e));
    st->last_ms = ms;
    st->last_seq = seq;
    c.out.bulk(idText(ms, seq));
}

static void xlenCmd(Client &c, Args &a) {
    bool bad;
    Stream *st = getTyped<Stream>(c, a[1], bad);
    if (!bad) c.out.integer(st ? (long long)st->entries.size() : 0);
}

static void xrangeCmd(Client &c, Args &a) {
    bool rev = ieq(a[0], "xrevrange");
    // XREVRANGE takes end before start, so the two arguments are swapped to make lo always the
    // lower bound.
    std::string lo = rev ? a[3] : a[2], hi = rev ? a[2] : a[3];
    // "-" and "+" keep the widest bounds, 0-0 and the maximum pair.
    uint64_t lms = 0, lseq = 0, hms = UINT64_MAX, hseq = UINT64_MAX;
    bool g;
    if (lo != "-" && !parseId(lo, lms, lseq, g, 0))
        return c.out.error("ERR Invalid stream ID specified as stream command argument");
    if (hi != "+" && !parseId(hi, hms, hseq, g, UINT64_MAX))
        return c.out.error("ERR Invalid stream ID specified as stream command argument");
    long long count = -1;
    // Only the exact form with COUNT as the fifth argument is accepted. A negative count leaves
    // the result unlimited.
    if (a.size() == 6 && ieq(a[4], "count")) {
        if (!toLL(a[5], count)) return c.out.error(kNotInt);
    } else if (a.size() != 4) {
        return c.out.error(kSyntax);
    }
    bool bad;
    Stream *st = getTyped<Stream>(c, a[1], bad);
    if (bad) return;
    std::vector<const StreamEntry *> r;
    // Every entry is scanned in insertion order, which is ID order, and compared as (ms, seq)
    // pairs against the inclusive bounds.
    if (st)
        for (auto &e : st->entries) {
            auto k = std::make_pair(e.ms, e.seq);
            if (k >= std::make_pair(lms, lseq) && k <= std::make_pair(hms, hseq)) r.push_back(&e);
        }
    if (rev) std::reverse(r.begin(), r.end());
    // The count is applied after reversing, so XREVRANGE keeps the highest IDs.
    if (count >= 0 && r.size() > size_t(count)) r.resize(size_t(count));
    c.out.array(r.size());
    for (auto *e : r) {
        c.out.array(2);
        c.out.bulk(idText(e->ms, e->seq));
        c.out.bulks(e->fields);
    }
}

void registerTypeCommands(std::vector<Command> &t) {
    // Writes that can grow data get F_DENYOOM on top of F_WRITE. The pop and remove commands use
    // plain F_WRITE.
    const unsigned W = F_WRITE | F_DENYOOM, R = F_READONLY;
    // For blpop the key span ends at -2, which matches the keys lying between the command name and
    // the trailing timeout.
    static const Command cmds[] = {
        {"lpush", -3, W | F_FAST, 1, 1, 1, lpushCmd},
        {"rpush", -3, W | F_FAST, 1, 1, 1, rpushCmd},
        {"lpop", -2, F_WRITE | F_FAST, 1, 1, 1, lpopCmd},
        {"rpop", -2, F_WRITE | F_FAST, 1, 1, 1, rpopCmd},
        {"blpop", -3, F_WRITE, 1, -2, 1, blpopCmd},
        {"lrange", 4, R, 1, 1, 1, lrangeCmd},
        {"llen", 2, R | F_FAST, 1, 1, 1, llenCmd},
        {"lindex", 3, R, 1, 1, 1, lindexCmd},
        {"sadd", -3, W | F_FAST, 1, 1, 1, saddCmd},
        {"srem", -3, F_WRITE | F_FAST, 1, 1, 1, sremCmd},
        {"smembers", 2, R, 1, 1, 1, smembersCmd},
        {"scard", 2, R | F_FAST, 1, 1, 1, scardCmd},
        {"sismember", 3, R | F_FAST, 1, 1, 1, sismemberCmd},
        {"hset", -4, W | F_FAST, 1, 1, 1, hsetCmd},
        {"hmset", -4, W | F_FAST, 1, 1, 1, hsetCmd},
        {"hsetnx", 4, W | F_FAST, 1, 1, 1, hsetnxCmd},
        {"hget", 3, R | F_FAST, 1, 1, 1, hgetCmd},
        {"hmget", -3, R | F_FAST, 1, 1, 1, hmgetCmd},
        {"hdel", -3, F_WRITE | F_FAST, 1, 1, 1, hdelCmd},
        {"hgetall", 2, R, 1, 1, 1, hgetallCmd},
        {"hlen", 2, R | F_FAST, 1, 1, 1, hlenCmd},
        {"hkeys", 2, R, 1, 1, 1, hkeysCmd},
        {"hvals", 2, R, 1, 1, 1, hvalsCmd},
        {"hexists", 3, R | F_FAST, 1, 1, 1, hexistsCmd},
        {"hincrby", 4, W | F_FAST, 1, 1, 1, hincrbyCmd},
        {"zadd", -4, W | F_FAST, 1, 1, 1, zaddCmd},
        {"zrange", -4, R, 1, 1, 1, zrangeCmd},
        {"zrevrange", -4, R, 1, 1, 1, zrangeCmd},
        {"zcard", 2, R | F_FAST, 1, 1, 1, zcardCmd},
        {"zscore", 3, R | F_FAST, 1, 1, 1, zscoreCmd},
        {"zrem", -3, F_WRITE | F_FAST, 1, 1, 1, zremCmd},
        {"xadd", -5, W | F_FAST, 1, 1, 1, xaddCmd},
        {"xlen", 2, R | F_FAST, 1, 1, 1, xlenCmd},
        {"xrange", -4, R, 1, 1, 1, xrangeCmd},
        {"xrevrange", -4, R, 1, 1, 1, xrangeCmd},
    };
    registerCommands(t, cmds, std::size(cmds));
}

} // namespace dev
