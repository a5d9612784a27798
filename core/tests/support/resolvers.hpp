// Resolvers the tests hand a client or a lookup instead of the machine's
// name server: fixed answers, and a name server that holds its lookups until
// the test lets them go (one that never answers, or answers late).
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/name_lookup.hpp"

namespace tessellane::http::test {

// Answers from `table`; every other name has no address.
inline Resolver answers(std::map<std::string, LookupAnswer> table) {
  return [table = std::move(table)](const std::string& host) {
    auto it = table.find(host);
    return it == table.end() ? LookupAnswer::no_such_name() : it->second;
  };
}

inline LookupAnswer found(std::initializer_list<const char*> addresses) {
  std::vector<IpAddress> out;
  for (const char* a : addresses) out.push_back(*IpAddress::parse(a));
  return LookupAnswer::found(std::move(out));
}

// A name server whose `held` names get no answer until `release` (each
// then answers from `table`, else "no such name"); the other names answer
// at once from the table. Counts the lookups it was asked for.
class HeldNameServer {
 public:
  HeldNameServer(std::set<std::string> held, std::map<std::string, LookupAnswer> table)
      : s_(std::make_shared<Shared>()) {
    s_->held = std::move(held);
    s_->table = std::move(table);
  }
  // Lets every held lookup answer, and waits until each has returned.
  ~HeldNameServer() {
    release();
    wait_none_held();
  }

  Resolver resolver() const {
    return [s = s_](const std::string& host) {
      std::unique_lock lock(s->m);
      ++s->asked[host];
      if (s->held.contains(host)) {
        ++s->inside;
        s->cv.notify_all();
        const int round = s->round;
        s->cv.wait(lock, [&] { return s->released || s->round != round || s->freed.contains(host); });
        --s->inside;
        s->cv.notify_all();
      }
      auto it = s->table.find(host);
      return it == s->table.end() ? LookupAnswer::no_such_name() : it->second;
    };
  }

  void release() {
    std::lock_guard lock(s_->m);
    s_->released = true;
    s_->cv.notify_all();
  }
  // Lets `host`'s lookups answer, those held now and later ones.
  void let_go(const std::string& host) {
    std::lock_guard lock(s_->m);
    s_->freed.insert(host);
    s_->cv.notify_all();
  }
  // Lets the lookups held now answer; later ones of held names are held again.
  void answer_held() {
    std::lock_guard lock(s_->m);
    ++s_->round;
    s_->cv.notify_all();
  }
  // Waits until `n` lookups are held at once; false after `limit`.
  bool wait_held(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_for(lock, limit, [&] { return s_->inside >= n; });
  }
  // Waits until no lookup is held; false after `limit`.
  bool wait_none_held(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_for(lock, limit, [&] { return s_->inside == 0; });
  }
  int asked(const std::string& host) const {
    std::lock_guard lock(s_->m);
    auto it = s_->asked.find(host);
    return it == s_->asked.end() ? 0 : it->second;
  }
  // Lookups asked of it in all.
  int asked() const {
    std::lock_guard lock(s_->m);
    int n = 0;
    for (const auto& [host, count] : s_->asked) n += count;
    return n;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::set<std::string> held;
    std::set<std::string> freed;  // held names let go
    std::map<std::string, LookupAnswer> table;
    std::map<std::string, int> asked;
    int inside = 0;
    int round = 0;
    bool released = false;
  };
  std::shared_ptr<Shared> s_;
};

}  // namespace tessellane::http::test
