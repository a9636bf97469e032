#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/safe_copy.h"

namespace install {

/// The package files of one directory of the walk that may be prepared ahead (PrepareCopy), in
/// the walk's order. The walk keeps `pkg` and `target` open while the batch is pushed.
struct Batch {
  int pkg = -1;                             ///< package directory
  int target = -1;                          ///< target directory
  const std::string* dir = nullptr;         ///< package directory's path
  const std::string* target_dir = nullptr;  ///< target directory's path
  std::vector<std::string> names;           ///< the files, in the walk's order

  // Kept by CopyAhead.
  static constexpr size_t kWindow = 32;  ///< how far past the walk a batch is prepared
  struct Slot {
    enum { kFree, kTaken, kDone } state = kFree;
    Prepared result;
  };
  Slot slots[kWindow];
  size_t next = 0;     ///< the first file nobody has started
  size_t retired = 0;  ///< the files the walk is done with
  size_t running = 0;  ///< files the workers are preparing now
};

/// Worker threads that compare package files with their targets and copy the changed ones into
/// unnamed files ahead of the walk. Everything they do is invisible on the system until the walk
/// takes the result and, in its own order, links, renames, reports and records it; so the run's
/// messages, status writes, uninstall records and changes come in the same order as without them.
/// Preparing reads and flushes (the slow part of installing a file) then overlap.
class CopyAhead {
 public:
  /// Starts `workers` threads, or as many as the system gives; none leaves all the work to the
  /// walk.
  explicit CopyAhead(unsigned workers);
  /// Stops and joins the workers; every pushed batch must be popped.
  ~CopyAhead();
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;

  /// Offers `batch` to the workers, before the batches pushed earlier.
  void Push(Batch& batch);
  /// Withdraws the last batch pushed, after the workers are done with it; what was prepared
  /// and not taken is dropped.
  void Pop();
  /// The walk's next file of the last batch pushed: prepared here when no worker has started
  /// it, else waited for. The result is the walk's until Retire.
  Prepared& Take(Batch& batch);
  /// The walk is done with the file Take gave.
  void Retire(Batch& batch);
  /// From now on the walk prepares every file itself, when it comes to it, and what was prepared
  /// ahead of the file Take gave is dropped. Copies made ahead take space that the files before
  /// them would have had: once the space runs out, each file gets what it would have got without
  /// the workers.
  void Serialize();

  /// How many workers suit this machine: the CPUs the process may run on, four times over, as
  /// most of the waiting is for the disk.
  static unsigned DefaultWorkers();

 private:
  void Work();
  Batch::Slot* NextJob(Batch*& batch, size_t& index);
  // Prepares file `index` of `batch` into its slot, with `lock` released meanwhile.
  void Run(std::unique_lock<std::mutex>& lock, Batch& batch, size_t index);
  // Drops what was prepared of `batch` from file `from` on; it is to be prepared again.
  void Drop(Batch& batch, size_t from);

  static constexpr size_t kMaxOutstanding = 64;  // prepared results holding descriptors
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::vector<Batch*> batches_;
  size_t outstanding_ = 0;
  size_t running_ = 0;  // jobs the workers are preparing now
  size_t idle_ = 0;     // workers waiting for a job
  bool stop_ = false;
  bool serial_ = false;
  std::vector<std::thread> threads_;
};

/// A batch offered to the workers for as long as it is in scope.
class Offered {
 public:
  Offered(CopyAhead& ahead, Batch& batch) : ahead_(ahead) { ahead_.Push(batch); }
  ~Offered() { ahead_.Pop(); }
  Offered(const Offered&) = delete;
  Offered& operator=(const Offered&) = delete;

 private:
  CopyAhead& ahead_;
};

/// Prepares file `index` of `batch`.
Prepared PrepareAt(const Batch& batch, size_t index);

}  // namespace install
