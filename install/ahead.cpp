#include "install/ahead.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "apputil/path.h"

namespace install {

using apputil::FileAt;

/// The package files of one lane that may be prepared ahead (PrepareCopy), in the walk's order,
/// and the workers' progress on them.
struct Batch {
  int pkg = -1;                             // package directory
  int target = -1;                          // target directory
  const std::string* dir = nullptr;         // package directory's path
  const std::string* target_dir = nullptr;  // target directory's path
  std::vector<std::string> names;           // the files, in the walk's order

  // How far past the walk a batch is prepared: the copies of a window share one flush.
  static constexpr size_t kWindow = 128;
  struct Slot {
    enum { kFree, kTaken, kDone } state = kFree;
    Prepared result;
  };
  std::vector<Slot> slots;  // the window's, as many as it can hold of the batch
  Slot& At(size_t index) { return slots[index % slots.size()]; }
  uint64_t durable = 0;  // the copies made up to this count are covered by a flush
  size_t next = 0;       // the first file nobody has started
  size_t retired = 0;    // the files the walk is done with
  size_t running = 0;    // files the workers are preparing now
};

namespace {

// The target of file `index` of `batch`.
struct Target {
  std::string path;
  FileAt at;
  Target(const Batch& batch, size_t index)
      : path(apputil::PathJoin(*batch.target_dir, batch.names[index])),
        at{batch.target, batch.names[index], path} {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
};

// Prepares file `index` of `batch`, new copies under `umask`, flushed with `flush` (else their
// write-out is started, for a flush that covers many).
Prepared PrepareAt(const Batch& batch, size_t index, mode_t umask, bool flush) {
  const std::string& name = batch.names[index];
  const std::string src = apputil::PathJoin(*batch.dir, name);
  const Target dst(batch, index);
  return PrepareCopy(dst.at, {batch.pkg, name, src}, umask, flush);
}

}  // namespace

Lane::Lane(CopyAhead& ahead, int pkg, const std::string& dir, int target,
           const std::string& target_dir, std::vector<std::string> names)
    : ahead_(ahead), batch_(std::make_unique<Batch>()) {
  batch_->pkg = pkg;
  batch_->target = target;
  batch_->dir = &dir;
  batch_->target_dir = &target_dir;
  batch_->slots.resize(std::max<size_t>(1, std::min(names.size(), Batch::kWindow)));
  batch_->names = std::move(names);
  ahead_.Push(*batch_);
}

Lane::~Lane() { ahead_.Pop(*batch_); }

Copied Lane::InstallNext(const std::string& name) {
  Batch& b = *batch_;
  const size_t index = b.retired;
  if (index >= b.names.size() || b.names[index] != name) {
    const std::string path = apputil::PathJoin(*b.target_dir, name);
    return {Copied::kError, "", apputil::Error{"update", path, "not the next file of its lane"}};
  }
  const Target dst(b, index);
  Prepared& prepared = ahead_.Take(b);
  if (prepared.no_space) {
    // The failed copy's space is given back before anything is tried again, and so is what the
    // files after it took: this file gets the space it would have had alone.
    prepared = Prepared{};
    ahead_.Serialize(b);
    prepared = PrepareAt(b, index, ahead_.umask_, /*flush=*/true);
  } else if (!StillHolds(prepared, dst.at)) {
    // The walk has changed the target since.
    prepared = PrepareAt(b, index, ahead_.umask_, /*flush=*/true);
  } else if (prepared.kind == Prepared::kCopied && !prepared.flushed) {
    ahead_.Cover(b, prepared);
  }
  Copied copied = FinishCopy(prepared, dst.at);
  ahead_.Retire(b);
  return copied;
}

CopyAhead::CopyAhead(unsigned workers, mode_t umask) : umask_(umask) {
  for (unsigned i = 0; i < workers; ++i) {
    // A thread the system will not give (a limit of processes) leaves the work to the workers
    // made, or to the walk alone.
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

CopyAhead::~CopyAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned CopyAhead::DefaultWorkers() {
  cpu_set_t set;
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<unsigned>(std::clamp(4 * cpus, 4, 32));
}

void CopyAhead::Push(Batch& batch) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    batches_.push_back(&batch);
  }
  work_.notify_all();
}

void CopyAhead::Pop(Batch& b) {
  std::unique_lock<std::mutex> lock(mu_);
  done_.wait(lock, [&] { return b.running == 0; });
  Drop(b, b.retired);
  batches_.erase(std::find(batches_.begin(), batches_.end(), &b));
  lock.unlock();
  work_.notify_all();
}

// The first file nobody has started, deepest batch first (the walk needs it soonest), within
// each batch's window; none while too many results are waiting for the walk.
bool CopyAhead::NextJob(Batch*& batch, size_t& index) {
  if (serial_ || outstanding_ >= kMaxOutstanding) return false;
  for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) {
    Batch& b = **it;
    if (b.next < b.names.size() && b.next < b.retired + Batch::kWindow) {
      batch = &b;
      index = b.next++;
      return true;
    }
  }
  return false;
}

void CopyAhead::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    Batch* batch = nullptr;
    size_t index = 0;
    bool job = false;
    if (!stop_ && !(job = NextJob(batch, index))) {
      ++idle_;
      done_.notify_all();  // a walk waiting for the window to fill sees it will not
      work_.wait(lock, [&] { return stop_ || (job = NextJob(batch, index)); });
      --idle_;
    }
    if (!job) return;
    Run(lock, *batch, index);
    done_.notify_all();
  }
}

void CopyAhead::Run(std::unique_lock<std::mutex>& lock, Batch& batch, size_t index) {
  Batch::Slot& slot = batch.At(index);
  slot.state = Batch::Slot::kTaken;
  ++outstanding_;
  ++running_;
  ++batch.running;
  lock.unlock();
  Prepared result = PrepareAt(batch, index, umask_, /*flush=*/false);
  lock.lock();
  result.done = ++completed_;
  slot.result = std::move(result);
  slot.state = Batch::Slot::kDone;
  --running_;
  --batch.running;
}

void CopyAhead::Drop(Batch& batch, size_t from) {
  for (size_t i = from; i < batch.next; ++i) {
    batch.At(i) = Batch::Slot{};
    --outstanding_;
  }
  batch.next = std::min(batch.next, from);
}

Prepared& CopyAhead::Take(Batch& batch) {
  std::unique_lock<std::mutex> lock(mu_);
  const size_t index = batch.retired;
  Batch::Slot& slot = batch.At(index);
  if (index >= batch.next) {  // nobody started it: the walk prepares it itself
    batch.next = index + 1;
    Run(lock, batch, index);
  }
  done_.wait(lock, [&] { return slot.state == Batch::Slot::kDone; });
  return slot.result;
}

void CopyAhead::Cover(Batch& b, Prepared& prepared) {
  std::unique_lock<std::mutex> lock(mu_);
  if (prepared.done > b.durable) {
    // The workers first prepare what they can of the window: one flush then covers it all, and
    // the walk renames the copies one by one as it comes to them, with no flush of their own.
    const size_t limit = std::min(b.names.size(), b.retired + Batch::kWindow);
    work_.notify_all();
    done_.wait(lock, [&] {
      return b.running == 0 &&
             (b.next >= limit || serial_ || outstanding_ >= kMaxOutstanding || threads_.empty());
    });
    const uint64_t cover = completed_;
    lock.unlock();
    // The copies of this batch lie in its target directory: a flush of that file system covers
    // every one made by now.
    const bool flushed = syncfs(b.target) == 0;
    lock.lock();
    if (flushed) b.durable = std::max(b.durable, cover);
  }
  prepared.flushed = prepared.done <= b.durable;  // else FinishCopy flushes it alone
}

void CopyAhead::Serialize(Batch& held) {
  std::unique_lock<std::mutex> lock(mu_);
  serial_ = true;
  done_.wait(lock, [&] { return running_ == 0; });
  for (Batch* b : batches_) {
    // The file the walk holds, the held batch's next one, stays the walk's.
    Drop(*b, b == &held ? b->retired + 1 : b->retired);
  }
}

void CopyAhead::Retire(Batch& batch) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Batch::Slot& slot = batch.At(batch.retired);
    slot = Batch::Slot{};
    ++batch.retired;
    --outstanding_;
    // Waking a worker for every file costs more than the work on an unchanged one: a worker is
    // woken once half the window lies open, and then fills it.
    wake = idle_ > 0 && batch.next < batch.names.size() &&
           batch.next - batch.retired <= Batch::kWindow / 2;
  }
  if (wake) work_.notify_one();
}

}  // namespace install
