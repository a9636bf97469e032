#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/safe_copy.h"

namespace install {

struct Batch;  // the files of one lane, as the workers see them

/// Worker threads that compare package files with their targets and copy the changed ones into
/// unnamed files ahead of the walk. Everything they do is invisible on the system until the walk
/// takes the result and, in its own order, links, renames, reports and records it; so the run's
/// messages, status writes, uninstall records and changes come in the same order as without them.
/// Preparing reads and flushes (the slow part of installing a file) then overlap.
class CopyAhead {
 public:
  /// Starts `workers` threads, or as many as the system gives; none leaves all the work to the
  /// walk. New copies get the package file's mode under `umask`.
  CopyAhead(unsigned workers, mode_t umask);
  /// Stops and joins the workers; every pushed batch must be popped.
  ~CopyAhead();
  CopyAhead(const CopyAhead&) = delete;
  CopyAhead& operator=(const CopyAhead&) = delete;

  /// How many workers suit this machine: the CPUs the process may run on, four times over, as
  /// most of the waiting is for the disk.
  static unsigned DefaultWorkers();

 private:
  friend class Lane;
  // Offers `batch` to the workers, before the batches pushed earlier.
  void Push(Batch& batch);
  // Withdraws `batch`, whichever it is, after the workers are done with it; what was prepared
  // and not taken is dropped.
  void Pop(Batch& batch);
  // The walk's next file of `batch`: prepared here when no worker has started it, else waited
  // for. The result is the walk's until Retire.
  Prepared& Take(Batch& batch);
  // The walk is done with the file Take gave.
  void Retire(Batch& batch);
  // Sees that one flush covers `prepared`, a copy of `batch` whose write-out was only started,
  // and the other copies of the batch made by then, once the workers have made what they can of
  // its window; sets `prepared.flushed` when it did.
  void Cover(Batch& batch, Prepared& prepared);
  // From now on the walk prepares every file itself, when it comes to it, and what was prepared
  // ahead is dropped, but for the file of `held` that Take gave.
  void Serialize(Batch& held);

  void Work();
  // The next file for a worker, as its batch and index; false for none.
  bool NextJob(Batch*& batch, size_t& index);
  // Prepares file `index` of `batch` into its slot, with `lock` released meanwhile.
  void Run(std::unique_lock<std::mutex>& lock, Batch& batch, size_t index);
  // Drops what was prepared of `batch` from file `from` on; it is to be prepared again.
  void Drop(Batch& batch, size_t from);

  static constexpr size_t kMaxOutstanding = 256;  // prepared results holding descriptors
  const mode_t umask_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::vector<Batch*> batches_;
  size_t outstanding_ = 0;
  size_t running_ = 0;      // jobs the workers are preparing now
  uint64_t completed_ = 0;  // jobs prepared so far
  size_t idle_ = 0;         // workers waiting for a job
  bool stop_ = false;
  bool serial_ = false;
  std::vector<std::thread> threads_;
};

/// The files of one directory of the walk, offered to the workers for as long as the lane lives,
/// and installed by the walk one after the other in the order offered. Lanes may end in any
/// order. Copies made ahead take
/// space that the files before them would have had: once the space runs out, the lane gives back
/// what was prepared ahead, and each file gets what it would have got without the workers.
class Lane {
 public:
  /// Offers `names`, files of the package directory open at `pkg` (path `dir`), to be installed
  /// into the target directory open at `target` (path `target_dir`). The descriptors and the
  /// paths must outlive the lane.
  Lane(CopyAhead& ahead, int pkg, const std::string& dir, int target, const std::string& target_dir,
       std::vector<std::string> names);
  /// Withdraws what is left; what was prepared of it is dropped.
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  /// Installs the next file offered, which the walk names as `name` (FinishCopy): what a worker
  /// prepared, or made here. A copy that failed for want of space is made again once its space
  /// and all that was prepared ahead is given back; a target found the same that has changed
  /// since is compared again. A name that is not the next one offered installs nothing and is an
  /// error: the walk and the lane are out of step.
  Copied InstallNext(const std::string& name);

 private:
  CopyAhead& ahead_;
  std::unique_ptr<Batch> batch_;  // on the heap: a deep tree has a lane on every level
};

}  // namespace install
