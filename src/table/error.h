// The one exception type of the table engine, and the engine's error codes.
//
// Every failure of a table operation is raised as table::Error carrying the exact
// message text the caller shows; code() is the engine error code that some of
// those texts embed.
#ifndef TABLE_ERROR_H_
#define TABLE_ERROR_H_

#include <stdexcept>
#include <string>

namespace table {

// Engine error codes (negative, as the messages print them).
enum ErrorCode : int {
  kOk = 0,
  kErrOpen = -10,              // a table, memo or index file could not be opened
  kErrRead = -20,              // a read failed or came back short
  kErrWrite = -30,             // a write failed
  kErrDataDamaged = -40,       // the table file's header or a record is malformed
  kErrMemoDamaged = -45,       // the memo file is malformed
  kErrIndexDamaged = -50,      // the compound index is malformed
  kErrIndexUnsupported = -55,  // an index layout this engine reads but does not write
  kErrExpression = -60,        // a tag's key or FOR expression cannot be evaluated
  kErrLock = -70,              // a lock could not be had in the allowed attempts
  kErrUnique = -80,            // unique key violation
  kErrField = -90,             // no such field
  kErrTag = -100,              // no such tag
  kErrLockRequired = -110,
  kErrClosed = -120,  // operation on a closed cursor
};

class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // `detail`: what lies behind a message that the caller must show as given
  // ("Could not perform flush. (-50)"), for logs and reports.
  Error(int code, const std::string& message, const std::string& detail)
      : std::runtime_error(message), code_(code), detail_(detail) {}
  int code() const { return code_; }
  // The cause behind the message; the message itself when there is no more to say.
  std::string detail() const { return detail_.empty() ? what() : detail_; }

 private:
  int code_;
  std::string detail_;
};

}  // namespace table

#endif  // TABLE_ERROR_H_
