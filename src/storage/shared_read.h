// One read of a file from disk among the threads that need it at once.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

namespace tolvaske::storage {

// A thread that needs a file's current version first looks for one it may
// use (`find`). When there is none and no other thread is reading the file,
// it reads the file itself (`read`), and the threads that find none
// meanwhile wait until that read has ended, then look once more. One that
// still finds none (the file changed, or the read kept nothing) reads the
// file itself without waiting again: a file that keeps changing could hold
// it for ever. So a large file read at once by several threads is parsed
// once, not once per thread, when `read` leaves its version where `find`
// finds it before returning.
//
// `find` runs under this object's lock, so a version kept by a read that
// has ended is never taken for a missing one; it must not call back into
// this object. `read` runs unlocked. A read ends also when `read` throws;
// the exception goes on to its caller.
class SharedReads {
 public:
  // Returns once `find` has found a version (true) or `read` has run.
  void find_or_read(const std::string& path, const std::function<bool()>& find, const std::function<void()>& read);

 private:
  struct Turn;
  class Lead;
  Turn look(const std::string& path, const std::function<bool()>& find, bool may_wait);

  std::mutex mutex_;
  // The reads under way, by path: each ends when its Lead goes.
  struct Read {
    std::promise<void> ended;
    std::shared_future<void> done;
  };
  std::map<std::string, Read> reads_;
};

}  // namespace tolvaske::storage
