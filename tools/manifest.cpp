/*
 * Reads a manifest in chunks, cuts it into lines and turns each line it understands into a
 * process, file or end record. ReadManifest hands whole lines to Lines, which parses them as JSON
 * and, by their "type", has ProcessLine, FileLine or EndLine fill a record through Fields. A
 * record goes into the Manifest only when its line gave no error, so a refused line shows there
 * only in bad_lines and first_bad. Failing to open or read the file is what makes ReadManifest
 * return false.
 */
#include "tools/manifest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "tools/json_line.h"
#include "tools/regular_file.h"
#include "tools/text_escape.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {
namespace {

using Type = JsonValue::Type;

// The members of one line's object, taken by name and type; the first that is missing
// or of another type makes the line not understood.
class Fields {
 public:
  explicit Fields(const JsonValue& object) : object_(object) {}

  const std::string& error() const { return error_; }

  // Leaves *out as it was when the member is absent or of another type, so the record's default
  // stands.
  void String(const char* key, std::string* out, bool required = false) {
    if (const JsonValue* v = Get(key, Type::kString, required, false)) *out = v->text;
  }
  void OptionalString(const char* key, std::optional<std::string>* out) {
    if (const JsonValue* v = Get(key, Type::kString, false, true)) *out = v->text;
  }
  void Integer(const char* key, uint64_t* out, bool required = false) {
    if (const JsonValue* v = Get(key, Type::kInteger, required, false)) *out = v->integer;
  }
  void OptionalInteger(const char* key, std::optional<uint64_t>* out) {
    if (const JsonValue* v = Get(key, Type::kInteger, false, true)) *out = v->integer;
  }
  void Strings(const char* key, std::vector<std::string>* out) {
    const JsonValue* v = Get(key, Type::kArray, false, false);
    if (v == nullptr) return;
    for (const auto& item : v->items) {
      if (item.type != Type::kString) {
        // The items before this one are already in *out; Understand drops the whole record on an
        // error.
        Fail(key, "not an array of strings");
        return;
      }
      out->push_back(item.text);
    }
  }
  void Variables(const char* key, std::vector<std::pair<std::string, std::string>>* out) {
    const JsonValue* v = Get(key, Type::kObject, false, false);
    if (v == nullptr) return;
    for (const auto& [name, value] : v->members) {
      if (value.type != Type::kString) {
        Fail(key, "not an object of strings");
        return;
      }
      out->emplace_back(name, value.text);
    }
  }
  // Keeps the first error only, because the line functions go on reading members after one has
  // failed. FileLine also calls it for a check of its own.
  void Fail(const char* key, const char* what) {
    if (error_.empty()) error_ = std::string("\"") + key + "\" " + what;
  }

 private:
  // The member of the type; null when absent (an error if required), JSON null (where
  // allowed) or of another type (an error).
  const JsonValue* Get(const char* key, Type type, bool required, bool nullable) {
    const JsonValue* v = object_.Find(key);
    if (v == nullptr) {
      if (required) Fail(key, "missing");
      return nullptr;
    }
    if (v->type == type) return v;
    // For the Optional methods a JSON null counts as absent; for the others it is a wrong type,
    // even when the member is not required.
    if (!(nullable && v->type == Type::kNull)) Fail(key, "of the wrong type");
    return nullptr;
  }

  const JsonValue& object_;
  std::string error_;
};

std::string ProcessLine(const JsonValue& line, ManifestProcess* process) {
  Fields f(line);
  f.String("host", &process->host, true);
  f.Integer("pid", &process->pid, true);
  f.OptionalInteger("ppid", &process->ppid);
  f.Strings("command_line", &process->command_line);
  f.OptionalInteger("start_time_ns", &process->start_time_ns);
  f.String("version", &process->version);
  f.Variables("config", &process->config);
  f.String("aggregate", &process->aggregate);
  f.Variables("ranks", &process->ranks);
  return f.error();
}

std::string FileLine(const JsonValue& line, ManifestFile* file) {
  Fields f(line);
  f.String("file", &file->file, true);
  f.String("kernel", &file->kernel, true);
  f.String("recorded_name", &file->recorded_name);
  f.OptionalInteger("launch_number", &file->launch_number);
  f.OptionalInteger("launch_index", &file->launch_index);
  f.String("stream", &file->stream);
  f.OptionalString("stub", &file->stub);
  f.OptionalString("handle", &file->handle);
  f.OptionalInteger("tiling_key", &file->tiling_key);
  f.OptionalInteger("block_dim", &file->block_dim);
  f.Integer("launches", &file->launches, true);
  f.OptionalInteger("launch_time_ns", &file->launch_time_ns);
  f.OptionalInteger("dump_time_ns", &file->dump_time_ns);
  // launches keeps its default 0 when it is missing, so the zero is blamed only if nothing failed
  // before.
  if (f.error().empty() && file->launches == 0) f.Fail("launches", "is 0");
  return f.error();
}

std::string EndLine(const JsonValue& line, ManifestEnd* end) {
  Fields f(line);
  f.Integer("launches_seen", &end->launches_seen, true);
  f.Integer("launches_recorded", &end->launches_recorded, true);
  f.Integer("launches_filtered", &end->launches_filtered, true);
  f.Integer("launches_never_written", &end->launches_never_written, true);
  return f.error();
}

// Takes the manifest's lines one by one.
class Lines {
 public:
  explicit Lines(Manifest* manifest) : manifest_(manifest) {}

  // A whole line (without its newline); overlong when it was longer than the limit.
  void Whole(std::string_view text, bool overlong) {
    // Counts overlong and refused lines too, so that the number in first_bad is the line's place
    // in the file, starting at 1.
    ++number_;
    const std::string reason =
        overlong ? "longer than " + std::to_string(kMaxManifestLine) + " bytes" : Understand(text);
    if (reason.empty()) return;
    if (manifest_->bad_lines++ == 0) {
      manifest_->first_bad = "line " + std::to_string(number_) + ": " + reason;
    }
  }

 private:
  // Empty when the line was understood and taken, else why not.
  std::string Understand(std::string_view text) {
    JsonValue line;
    std::string error;
    if (!ParseJsonLine(text, &line, &error)) return error;
    if (line.type != Type::kObject) return "not an object";
    const JsonValue* type = line.Find("type");
    if (type == nullptr || type->type != Type::kString) return "no \"type\"";
    if (type->text == "process") {
      // Only a process line that was taken bars another; after a refused one the next can still be
      // taken.
      if (manifest_->process) return "a second process line";
      ManifestProcess process;
      error = ProcessLine(line, &process);
      if (error.empty()) manifest_->process = std::move(process);
    } else if (type->text == "file") {
      ManifestFile file;
      error = FileLine(line, &file);
      // std::move is only a cast here: operator[] copies file.file as the key before the
      // assignment moves the record.
      if (error.empty()) manifest_->files[file.file] = std::move(file);
    } else if (type->text == "end") {
      ManifestEnd end;
      error = EndLine(line, &end);
      if (error.empty()) manifest_->end = end;
    } else {
      return "unknown \"type\"";
    }
    return error;
  }

  Manifest* manifest_;
  size_t number_ = 0;
};

}  // namespace

std::string FileKey(const std::string& name) { return Utf8Text(name); }

// The outer loop runs over the variables, so their order decides and not the order of ranks. The
// first one present settles it: if its value is unusable the answer is nullopt, and no later
// variable is tried.
std::optional<uint64_t> ManifestProcess::Rank() const {
  for (const char* variable : kWorldRankVariables) {
    for (const auto& [name, value] : ranks) {
      if (name != variable) continue;
      // Nineteen digits reach at most 9999999999999999999, which is below 2^64 - 1, so stoull
      // cannot throw.
      if (value.empty() || value.size() > 19 || (value.size() > 1 && value[0] == '0') ||
          value.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      return std::stoull(value);
    }
  }
  return std::nullopt;
}

bool ReadManifest(const std::string& path, Manifest* manifest, std::string* error) {
  *manifest = Manifest();
  uint64_t size = 0;
  bool wrong_type = false;
  std::string reason;
  const int fd = OpenRegularFile(path, &size, &reason, &wrong_type);
  if (fd < 0) {
    *error = wrong_type ? "not a regular file" : "cannot read: " + reason;
    return false;
  }
  Lines lines(manifest);
  std::vector<char> chunk(size_t{1} << 20);
  std::string pending;    // the line read so far
  bool overlong = false;  // the line read so far is past the limit and not kept
  while (true) {
    const utils::ReadOutcome read = utils::ReadUpTo(fd, chunk.data(), chunk.size());
    if (read.error != 0) {
      *error = std::string("cannot read: ") + std::strerror(read.error);
      close(fd);
      return false;
    }
    std::string_view data(chunk.data(), static_cast<size_t>(read.bytes));
    // With "a\nb" in the chunk, "a" is handed over and "b" stays in pending for the next chunk to
    // continue. Without a newline end is npos, and substr takes all that is left.
    for (size_t end = data.find('\n'); !data.empty(); end = data.find('\n')) {
      const std::string_view part = data.substr(0, end);
      if (!overlong) pending.append(part.data(), part.size());
      // Checked after each append, so pending never holds more than the limit plus one chunk. Once
      // overlong is set, the rest of the line is dropped up to its newline, where both are reset.
      if (pending.size() > kMaxManifestLine) {
        overlong = true;
        pending.clear();
        pending.shrink_to_fit();
      }
      if (end == std::string_view::npos) break;
      lines.Whole(pending, overlong);
      pending.clear();
      overlong = false;
      data.remove_prefix(end + 1);
    }
    // A read that does not fill the chunk is taken as the end of the file; one of 0 bytes skips
    // the inner loop and ends here too.
    if (read.bytes < chunk.size()) break;
  }
  close(fd);
  // What is left was never passed to Whole, so it counts neither as taken nor as bad.
  manifest->partial_end = overlong || !pending.empty();
  return true;
}

}  // namespace cli
}  // namespace tuskel
