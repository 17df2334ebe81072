#pragma once
// A file opened for writing, written from many buffers at once so large outputs need neither
// a copy into one buffer nor a system call per piece. Failures throw FileError with the
// system's text.
#include <cstdint>
#include <filesystem>
#include <span>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelko::platform {

struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
  FileError(const std::string& text, int error_number) : std::runtime_error(text), error_number(error_number) {}
  int error_number = 0;  // the system's error number, 0 when the fault is not the system's
};

// The system's text for an error number followed by " (os error {n})", as failed file
// operations are reported to the pages.
std::string os_error_text(int error_number);

class OutputFile {
 public:
  // Creates the file; it must not exist yet.
  static OutputFile create_new(const std::filesystem::path& path);
  // Opens an existing regular file for writing; append() continues at its end.
  static OutputFile open_existing(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();  // closes without reporting; call close() to learn of errors

  // Appends the pieces in order, all of them, at the end of what was appended before.
  void append(std::span<const std::span<const std::uint8_t>> pieces);
  // Overwrites bytes at offset without moving the end where append() continues.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Cuts the file to `size` bytes; append() continues there.
  void truncate(std::uint64_t size);
  // Flushes what was written to the device (the data and what is needed to read it back).
  void sync_data();
  // Tells the system the cached pages of bytes already flushed are not needed: a file written
  // for hours does not push what others use out of memory.
  void drop_cache(std::uint64_t offset, std::uint64_t length) const;
  // False once no name in any folder leads to the file any more (it or its folder was removed).
  bool linked() const;
  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What the system says of a path, links followed: its kind, its size and when it was last
// written (nanoseconds since 1970, negative before).
struct FileInfo {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::int64_t modified_unix_ns = 0;
};
// One query per call; none when the path cannot be queried (missing, a dangling link, no access).
std::optional<FileInfo> file_info(const std::filesystem::path& path);

// The names in a folder, in the order the system yields them ("." and ".." left out). An entry
// the system fails to deliver is skipped and the listing goes on (it gives up only after a run
// of such failures). Throws FileError when the folder cannot be opened.
std::vector<std::string> folder_entry_names(const std::filesystem::path& folder);

// A name that leads to no regular file: a folder (error_number EISDIR), a pipe, a device or a socket.
struct NotAFileError : FileError {
  using FileError::FileError;
};

// A regular file opened for reading only, read at any offset. Other programs may go on reading,
// writing, renaming and deleting it meanwhile. Failures throw FileError with os_error_text().
class InputFile {
 public:
  // Never waits on what the name leads to (a pipe without a writer, a terminal): what is not a
  // regular file is refused with NotAFileError.
  static InputFile open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  std::uint64_t size() const;
  // The absolute path, links resolved, of the file that is open; empty when the system cannot tell.
  std::filesystem::path location() const;
  // Reads up to data.size() bytes at offset; returns how many were read, 0 at the end.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> data) const;
  // Tells the system the file's cached pages are not needed (benchmarks of cold reads).
  void drop_cache() const;
  // Hands the open descriptor to the caller, who closes it; this object is closed after.
  int release();

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Gives the file `from` the first free name of name_for(1), name_for(2), … in `folder`; an existing
// file is never replaced. Returns the new path. Throws FileError.
std::filesystem::path rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& folder,
                                          const std::function<std::string(int attempt)>& name_for);

// A new file written under a hidden temporary name (".{name}.partial") in its target folder and
// given its real name only once it is complete, so no one ever sees half a file. The temporary
// is removed when the object goes away unpublished.
class PendingFile {
 public:
  // Creates the temporary for a file that will be called `name` in `folder`. Throws FileError.
  static PendingFile create(const std::filesystem::path& folder, const std::string& name);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::filesystem::path& temporary() const { return temporary_; }
  // The temporary, open for writing; the caller writes it and close()s it, checking the result,
  // before publishing.
  OutputFile take_file() { return std::move(file_); }
  // Publishes under the first free name of name_for(1), name_for(2), … in the folder; an
  // existing file is never replaced. Returns the published path.
  std::filesystem::path publish_new(const std::function<std::string(int attempt)>& name_for);
  // Publishes under `name`, replacing a file of that name in one step.
  std::filesystem::path publish_replacing(const std::string& name);

 private:
  PendingFile(std::filesystem::path folder, std::filesystem::path temporary, OutputFile file);
  std::filesystem::path folder_;
  std::filesystem::path temporary_;
  OutputFile file_;
  bool published_ = false;
};

}  // namespace pelko::platform
