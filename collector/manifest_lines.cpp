#include "collector/manifest_lines.h"

#include <time.h>

#include <cstdio>

#include "utils/json_text.h"

namespace tuskel {
namespace manifest {
namespace {

// The members of one object, written in order.
class Object {
 public:
  Object() { text_.push_back('{'); }
  Object& String(const char* key, std::string_view value) {
    Key(key);
    utils::AppendJsonString(&text_, value);
    return *this;
  }
  Object& Number(const char* key, uint64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
  }
  Object& Null(const char* key) {
    Key(key);
    text_ += "null";
    return *this;
  }
  Object& Address(const char* key, const void* value) {
    char digits[32];
    snprintf(digits, sizeof(digits), "0x%llx",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value)));
    return String(key, digits);
  }
  Object& AddressOrNull(const char* key, const void* value) {
    return value != nullptr ? Address(key, value) : Null(key);
  }
  Object& Strings(const char* key, const std::vector<std::string>& values) {
    Key(key);
    text_.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text_.push_back(',');
      utils::AppendJsonString(&text_, values[i]);
    }
    text_.push_back(']');
    return *this;
  }
  Object& Members(const char* key, const Variables& values) {
    Key(key);
    text_.push_back('{');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text_.push_back(',');
      utils::AppendJsonString(&text_, values[i].first);
      text_.push_back(':');
      utils::AppendJsonString(&text_, values[i].second);
    }
    text_.push_back('}');
    return *this;
  }
  std::string Line() {
    text_ += "}\n";
    return std::move(text_);
  }

 private:
  void Key(const char* key) {
    if (text_.size() > 1) text_.push_back(',');
    utils::AppendJsonString(&text_, key);
    text_.push_back(':');
  }
  std::string text_;
};

}  // namespace

std::string ProcessLine(const ProcessFacts& facts) {
  return Object()
      .String("type", "process")
      .String("host", facts.host)
      .Number("pid", facts.pid)
      .Number("ppid", facts.ppid)
      .Strings("command_line", facts.command_line)
      .Number("start_time_ns", facts.start_ns)
      .String("version", facts.version)
      .Members("config", facts.config)
      .String("aggregate", facts.summed ? "kernel" : "launch")
      .Members("ranks", facts.ranks)
      .Line();
}

std::string FileLine(const FileFacts& facts) {
  Object line;
  line.String("type", "file")
      .String("file", facts.file)
      .String("kernel", facts.kernel)
      .String("recorded_name", facts.recorded_name);
  if (facts.launch_number) {
    line.Number("launch_number", *facts.launch_number);
  } else {
    line.Null("launch_number");
  }
  const LaunchDetails* details = facts.details;
  if (facts.per_launch && details != nullptr) {
    line.Number("launch_index", details->index);
  } else {
    line.Null("launch_index");
  }
  line.Address("stream", facts.stream);
  if (details != nullptr) {
    line.AddressOrNull("stub", details->stub).AddressOrNull("handle", details->handle);
    if (details->handle != nullptr) {
      line.Number("tiling_key", details->tiling_key);
    } else {
      line.Null("tiling_key");
    }
    line.Number("block_dim", details->block_dim);
  } else {
    line.Null("stub").Null("handle").Null("tiling_key").Null("block_dim");
  }
  return line.Number("launches", facts.launches)
      .Number("launch_time_ns", details != nullptr ? details->time_ns : 0)
      .Number("dump_time_ns", facts.dump_time_ns)
      .Line();
}

std::string EndLine(const EndFacts& facts) {
  return Object()
      .String("type", "end")
      .Number("launches_seen", facts.seen)
      .Number("launches_recorded", facts.recorded)
      .Number("launches_filtered", facts.filtered)
      .Number("launches_never_written", facts.never_written)
      .Line();
}

namespace {

uint64_t Ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

uint64_t NowNs() { return Ns(CLOCK_REALTIME); }

uint64_t CoarseNowNs() { return Ns(CLOCK_REALTIME_COARSE); }

}  // namespace manifest
}  // namespace tuskel
