/*
 * Lets threads that need the same file share one read. look decides under the mutex whether a
 * thread takes a found version, waits, leads or reads alone, and find_or_read acts on the answer.
 * A leader's entry in reads_ stays until its Lead is destroyed, which wakes the waiters.
 */
#include "storage/shared_read.h"

#include <utility>

namespace tolvaske::storage {

// What a look tells this thread to do.
struct SharedReads::Turn {
  enum class Then { take_found, wait, lead, read_alone } then;
  std::shared_future<void> under_way;  // to wait for
};

// Ends the read this thread leads when it goes, also on an exception.
class SharedReads::Lead {
 public:
  Lead(SharedReads& reads, const std::string& path) : reads_(reads), path_(path) {}
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;
  ~Lead() {
    // Moved out of the entry so that the entry is gone, and the mutex free, before any waiter
    // wakes and looks again.
    std::promise<void> ended;
    {
      std::lock_guard lock(reads_.mutex_);
      auto read = reads_.reads_.find(path_);
      ended = std::move(read->second.ended);
      reads_.reads_.erase(read);
    }
    ended.set_value();
  }

 private:
  SharedReads& reads_;
  const std::string& path_;
};

SharedReads::Turn SharedReads::look(const std::string& path, const std::function<bool()>& find, bool may_wait) {
  std::lock_guard lock(mutex_);
  if (find()) return {Turn::Then::take_found, {}};
  auto read = reads_.find(path);
  if (read == reads_.end()) {
    Read started;
    started.done = started.ended.get_future().share();
    reads_.emplace(path, std::move(started));
    return {Turn::Then::lead, {}};
  }
  if (may_wait) return {Turn::Then::wait, read->second.done};
  return {Turn::Then::read_alone, {}};
}

void SharedReads::find_or_read(const std::string& path, const std::function<bool()>& find,
                               const std::function<void()>& read) {
  Turn turn = look(path, find, true);
  if (turn.then == Turn::Then::wait) {
    turn.under_way.wait();
    // This look can also make the thread a leader, when nobody else has begun a new read of the
    // path.
    turn = look(path, find, false);
  }
  if (turn.then == Turn::Then::take_found) return;
  if (turn.then == Turn::Then::read_alone) return read();
  Lead lead(*this, path);
  read();
}

}  // namespace tolvaske::storage
