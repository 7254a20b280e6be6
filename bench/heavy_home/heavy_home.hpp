#pragma once

// A generated home of a heavy user of all six tools, and what the benchmark needs to know about it.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace keldane::heavy_home {

namespace fs = std::filesystem;

using Millis = std::int64_t;  // Unix milliseconds

inline constexpr Millis kMinute = 60'000;
inline constexpr Millis kHour = 60 * kMinute;
inline constexpr Millis kDay = 24 * kHour;

// The longest line of a big transcript: a whole log pasted back as one tool result.
inline constexpr std::size_t kLongestLine = 2u << 20;

// How big the home is. Counts are the full-scale counts times `scale` (at least one each).
struct Shape {
  double scale = 1.0;
  int big_transcripts = 4;              // Claude transcripts of `big_bytes` each; half of them from today
  std::uint64_t big_bytes = 110ull << 20;
  Millis now = 0;
  Millis history = 90 * kDay;           // sessions are spread evenly over this span, newest first
  int grok_sessions = 0;                // when set, this many Grok sessions; those past the scaled count are short

  int count(int full) const;
  int claude() const { return count(3000); }
  int codex() const { return count(5000); }
  int cursor() const { return count(2000); }
  int grok() const { return grok_sessions > 0 ? grok_sessions : count(500); }
  int hermes() const { return count(2000); }
  int openclaw() const { return count(500); }
  int sessions() const { return claude() + codex() + cursor() + grok() + hermes() + openclaw(); }

  // The update time of the i-th newest of n sessions.
  Millis updated(int i, int n) const;
};

// A transcript (or Hermes session) that the overview reads when it was updated within the last day.
struct ExcerptSource {
  std::string kind;  // "codex", "claude", "grok", "openclaw" (a file) or "hermes" (a session id)
  Millis updated = 0;
  std::string where;
};

// A Claude transcript of `big_bytes` and the light copy of the same session kept beside the home.
struct BigTranscript {
  fs::path in_home;
  fs::path heavy_stash;
  fs::path light_stash;
};

// What the generator leaves for the plain reading loops and the swap of the big transcripts.
struct Manifest {
  std::vector<ExcerptSource> excerpts;
  std::vector<BigTranscript> big;
};

// ---- Generation, one store per function; each appends what it wrote to the manifest.

void write_claude_store(const fs::path& home, const fs::path& stash, const Shape& shape, Manifest& manifest);
void write_codex_store(const fs::path& home, const Shape& shape, Manifest& manifest);
void write_cursor_store(const fs::path& home, const Shape& shape);
void write_grok_store(const fs::path& home, const Shape& shape, Manifest& manifest);
void write_hermes_store(const fs::path& home, const Shape& shape, Manifest& manifest);
void write_openclaw_store(const fs::path& home, const Shape& shape, Manifest& manifest);

// All six stores (in parallel) and the manifest file beside the home.
Manifest generate(const fs::path& root, const Shape& shape);

fs::path home_of(const fs::path& root);
fs::path stash_of(const fs::path& root);
void save_manifest(const fs::path& root, const Manifest& manifest);
Manifest load_manifest(const fs::path& root);

// ---- Plain reads of the same bytes the readers read; each gives a checksum so nothing is skipped.

std::uint64_t plain_snapshot_reads(const fs::path& home);
std::uint64_t plain_overview_reads(const fs::path& home, const Manifest& manifest, Millis now);

struct WindowRead {
  std::uint64_t bytes = 0;
  double ms = 0;
};
// The head and tail windows of every Claude transcript, alone.
WindowRead plain_claude_windows(const fs::path& home);

// The time of each reader and of each later piece, run alone in this process.
int print_breakdown(const fs::path& root);

// ---- Small helpers shared by the generators.

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::int64_t between(std::int64_t low, std::int64_t high);  // inclusive
  // Sizes spread evenly on a logarithmic scale, as file sizes of real stores are.
  std::size_t log_between(std::size_t low, std::size_t high);
  bool chance(double p);
  std::string hex(std::size_t digits);
  std::string uuid();
  // Time-ordered ids in the form Codex gives its threads.
  std::string uuid_v7(Millis at);

 private:
  std::mt19937_64 engine_;
};

// Appends about `bytes` of plain words (letters, spaces, full stops): safe inside a JSON string.
void append_words(std::string& out, std::size_t bytes, Random& random);

std::string iso_z(Millis at);       // 2025-06-01T10:00:10.123Z, as Claude Code and Codex write
std::string iso_offset(Millis at);  // 2025-06-01T10:00:10.123000+00:00
std::string date_path(Millis at);   // 2025/06/01
std::string compact_stamp(Millis at);  // 2025-06-01T10-00-10

std::string project_folder(int project);  // /home/me/work/project-N
std::string dashed(std::string_view folder);

void write_file(const fs::path& file, std::string_view content);

// Appends to a file through a large buffer, so files of hundreds of megabytes are written quickly.
class FileWriter {
 public:
  explicit FileWriter(const fs::path& file);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();
  std::string& buffer() { return buffer_; }
  std::uint64_t written() const { return flushed_ + buffer_.size(); }
  void flush_if_full();

 private:
  void flush();
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t flushed_ = 0;
};

// Runs body(begin, end, worker) over [0, n) split among `workers` threads.
void in_parallel(int n, int workers, const std::function<void(int, int, int)>& body);

// A database for writing fixtures quickly; aborts on any error.
class Database {
 public:
  explicit Database(const fs::path& file);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();
  void exec(std::string_view sql);
  sqlite3_stmt* prepare(std::string_view sql);
  static void bind(sqlite3_stmt* statement, int index, std::string_view text);
  static void bind(sqlite3_stmt* statement, int index, std::int64_t value);
  static void bind(sqlite3_stmt* statement, int index, double value);
  static void bind_null(sqlite3_stmt* statement, int index);
  static void step_and_reset(sqlite3_stmt* statement);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace keldane::heavy_home
