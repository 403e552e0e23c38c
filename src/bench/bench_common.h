// What the benchmark programs share: the counted heap, timing in alternated
// rounds with medians, the raw walk every scan is measured against, and the
// names of the synthetic volumes' folders and files.
//
// A program linking this gets operator new and delete replaced (see
// kCountedHeap) and defines kProgramName, which starts its failure messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace strova::bench {

// The program's name, defined by each program ("tree_bench: ...").
extern const char* const kProgramName;

// Prints "<program>: <what>" to stderr and exits with 1: a wrong result, never
// a timing.
[[noreturn]] void Fail(const std::string& what);

// ---- counted heap ----------------------------------------------------------
//
// Every operator new/delete of the program is counted with the allocator's
// real block sizes while counting is on. Counting costs time at every
// allocation, so a program turns it on only while it measures memory.

// Under AddressSanitizer the shared gRPC libraries take the sanitizer's
// operator new while the program's delete would free their objects: the
// operators are then not replaced and nothing is counted.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCountedHeap = false;
#else
inline constexpr bool kCountedHeap = true;
#endif

void SetHeapCounting(bool on);
// The bytes allocated minus those freed while counting was on.
int64_t LiveHeap();
// The highest LiveHeap since the last SetPeakHeap.
int64_t PeakHeap();
void SetPeakHeap(int64_t peak);
// Starts both counts again from zero.
void ResetHeap();

// ---- timing ------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);
// The machine's load averages as /proc/loadavg shows them ("1.20 0.93 0.71
// 2/345 6789"), for beside every figure: a busy machine slows what is
// measured.
std::string LoadAverage();
// The process's maximum resident set size.
int64_t MaxRssKiB();

// The CPU time the calling thread has used so far, in microseconds.
int64_t ThreadCpuMicros();

// One run: wall seconds and the whole process's CPU seconds (the walk's own
// threads count).
struct Timing {
  double wall = 0;
  double user = 0;
  double sys = 0;
};
Timing TimeOnce(const std::function<void()>& fn);

// Runs each of `members` once per round for `repeat` rounds, each round
// starting one member further along, so that every member sees the same load
// and cache state on a busy machine: [round][member].
std::vector<std::vector<Timing>> Rotate(int repeat, const std::vector<std::function<void()>>& members);

double Median(std::vector<double> v);

// The medians of a's and b's times and of the per-pair ratios b / a over
// alternated pairs, and the medians of b's CPU time.
struct Paired {
  double a = 0;
  double b = 0;
  double ratio = 0;
  double b_user = 0;
  double b_sys = 0;
};
Paired Pair(int repeat, const std::function<void()>& a, const std::function<void()>& b);

// ---- each request's round trip -------------------------------------------------

// The line the agent's sender logs (at debug level) at the end of a
// volume's backup, with where its time went, and the line a peer reports
// for the requests it received (ReceivedLine).
inline constexpr const char* kSenderLine = "msg=\"Volume changes sent\"";
inline constexpr const char* kReceiverLine = "  received requests=";

// The integer after " key=" in `line`; -1 when it is not there.
int64_t Field(const std::string& line, const std::string& key);
// The line of `log` that holds the n-th (0-based) `text`, without its line
// feed; "" when there is none.
std::string NthLine(const std::string& log, const std::string& text, int64_t n);
// The fields of every sender's line in `log` summed (the volumes of one
// backup), as one line; "" when there is none.
std::string SumOfSenderLines(const std::string& log);
// A peer's line for `requests` received, with the milliseconds from each
// receipt to the next request read whole, storing them (journal and
// digests within it, -1 where the peer keeps neither) and their receipts,
// in the form of the development peer's report.
std::string ReceivedLine(int64_t requests, int64_t read_ms, int64_t store_ms, int64_t journal_ms,
                         int64_t digests_ms, int64_t receipt_ms);
// Prints each request's round trip as the sender's line and the receiver's
// line tell it (either may be empty).
void PrintRoundTrips(const std::string& sender_line, const std::string& receiver_line);

// ---- the synthetic volumes -------------------------------------------------

// Folder i (1-based; 0 is the root) sits below folder (i - 1) / kFanOut, so
// 20000 folders make a tree five levels deep. Names vary in length like real
// ones do, some beyond the short-string size.
inline constexpr int64_t kFanOut = 10;
std::string FolderName(int64_t i);
std::string FileName(int64_t j);

// Writes `data` into a new file at `path` (replacing one there).
void WriteBenchFile(const std::string& path, const std::string& data);
// `n` bytes from `rng`: contents that no file system compresses or shares.
std::string RandomContent(std::mt19937_64& rng, size_t n);

// The small files of a synthetic volume below the existing folder `root`:
// `folders` folders named FolderName, `files` files named FileName spread
// over them round robin, sizes spread around 4 KiB (1 byte to 16 KiB), the
// same every time.
struct SmallFiles {
  std::vector<std::string> files;
  uint64_t bytes = 0;
};
SmallFiles MakeSmallFiles(const std::string& root, int64_t files, int64_t folders);

// The raw walk: readdir of every folder and one stat per entry (the root's
// too), on one thread, descending depth first with one open folder per level
// and never following a link: the floor no scan can go below. The number of
// entries, the root included. With `acl`, also one read of each entry's
// ACL attribute (two of a folder's), as every scan must make: the floor of
// a scan that reads the ACLs.
int64_t RawWalk(const std::string& root, bool acl = false);
// The same walk on `threads` threads, split as the tree building splits its
// walk: the top folders on one thread, then whole subtrees shared out.
int64_t RawWalkThreads(const std::string& root, unsigned threads, bool acl = false);

}  // namespace strova::bench
