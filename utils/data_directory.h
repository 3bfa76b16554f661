// The data directory: making it when it is missing, and judging whether it is the user's
// own, so that nobody else can read, remove, replace or plant the collector's files.
#pragma once

#include <string>

namespace tuskel {
namespace utils {

// Makes the data directory, one level, with mode 0700, unless a directory stands at the
// path already (links followed). When it cannot be made: the line "File creation has
// failed: <errno>: <text>" on standard error, a WARNING, and false.
bool MakeDataDirectory(const std::string& data_path);

struct DataDirectoryCheck {
  enum class Result {
    kUsable,       // the user's own directory that nobody else may write to
    kRefused,      // anything else that stands there; the fields below say what and why
    kUnavailable,  // nothing to judge: the path cannot be looked at; `error` says why
  };
  Result result = Result::kUnavailable;
  int error = 0;
  // What was looked at last: the data path itself or, through links, their target.
  std::string looked_at;
  bool through_link = false;  // looked_at is a link's target
  bool link_refused = false;  // a symbolic link itself is at fault
  // looked_at is a directory or a link on the way to the data directory, at fault because
  // someone else could swap what lies beyond it
  bool on_the_way = false;
  unsigned owner = 0;
  unsigned mode = 0;
  std::string reason;  // "it is not owned by user 1000", "others can write to it", ...
  // The collector's WARNING text: "Data directory <path> (<what>owner <uid>, mode
  // <octal>) is not used: <reason>"
  std::string refusal;
};

// Judges the directory at the path (trailing slashes aside) for the effective user: it
// must be a directory that the user owns and that neither others nor a group other than
// the user's own may write to. A group of the same number as its owner counts as the
// owner's own (the user private group, under which users get a file-creation mask of
// 002). A symbolic link there counts only when the user owns the link itself; its target
// is then judged the same way. Every directory and link on the way to it (the current
// directory's way too, for a relative path) must be the user's or root's, and such a
// directory that others may write into must be sticky, as /tmp is: whoever could rename
// what lies in it could put another directory in the data directory's place after the
// check. The one rule for the collector and for tuskel record.
DataDirectoryCheck CheckDataDirectory(const std::string& data_path);

}  // namespace utils
}  // namespace tuskel
