/*
 * Implements a GInputStream that plays a list of parts in order, each a literal text followed by a
 * stretch of one file. PartsState keeps the descriptor and the read position; each read continues
 * from there and may cross several parts to fill the buffer. GObject creates the instance and its
 * state first, then file_parts_stream_new() fills in the descriptor and the parts, which must
 * happen before the first read.
 */
#include "platform/linux/gtk/file_parts_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace pelko::platform::gtk {
namespace {

struct PartsState {
  int fd = -1;
  std::vector<StreamPart> parts;
  std::size_t index = 0;     // current part
  std::uint64_t offset = 0;  // position inside the current part (literal first, then file bytes)

  // Covers a descriptor that close has not already released and set to -1.
  ~PartsState() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace
}  // namespace pelko::platform::gtk

extern "C" {

// The parent must stay the first member, since GObject casts between the two. The state is a
// pointer because GObject allocates the instance itself and runs no C++ constructors.
typedef struct {
  GInputStream parent_instance;
  pelko::platform::gtk::PartsState* state;
} PelkoFilePartsStream;

typedef struct {
  GInputStreamClass parent_class;
} PelkoFilePartsStreamClass;

G_DEFINE_TYPE(PelkoFilePartsStream, pelko_file_parts_stream, G_TYPE_INPUT_STREAM)

static gssize pelko_file_parts_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                           GError** error) {
  auto& s = *reinterpret_cast<PelkoFilePartsStream*>(stream)->state;
  auto* out = static_cast<char*>(buffer);
  gsize done = 0;
  // Ends with a full buffer or after the last part; a return of 0 then tells the reader that the
  // stream is finished.
  while (done < count && s.index < s.parts.size()) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    const auto& part = s.parts[s.index];
    const std::uint64_t literal_size = part.literal.size();
    if (s.offset < literal_size) {
      gsize n = std::min<std::uint64_t>(count - done, literal_size - s.offset);
      std::memcpy(out + done, part.literal.data() + s.offset, n);
      done += n;
      s.offset += n;
    } else if (s.offset < literal_size + part.file_length) {
      std::uint64_t into_file = s.offset - literal_size;
      gsize want = std::min<std::uint64_t>(count - done, part.file_length - into_file);
      // With a literal of 80 bytes, file_offset 1000 and offset 100, into_file is 20 and the read
      // starts at byte 1020. pread leaves the descriptor's own position alone.
      ssize_t n = ::pread(s.fd, out + done, want, static_cast<off_t>(part.file_offset + into_file));
      // Nothing has advanced yet, so the next turn repeats the same read.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "reading the file failed: %s",
                    std::strerror(errno));
        return -1;
      }
      // Reported as an error because a quiet end would deliver fewer bytes than total_length()
      // counted.
      if (n == 0) {  // the file shrank under us
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended early");
        return -1;
      }
      done += static_cast<gsize>(n);
      s.offset += static_cast<std::uint64_t>(n);
    } else {
      // Also steps over parts that are empty.
      ++s.index;
      s.offset = 0;
    }
  }
  return static_cast<gssize>(done);
}

static gboolean pelko_file_parts_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto& s = *reinterpret_cast<PelkoFilePartsStream*>(stream)->state;
  if (s.fd >= 0) ::close(s.fd);
  // Keeps the destructor from closing a number that may by then belong to another file.
  s.fd = -1;
  return TRUE;
}

// GInputStream closes itself during dispose, which still needs the state, so it is deleted only
// here.
static void pelko_file_parts_stream_finalize(GObject* object) {
  delete reinterpret_cast<PelkoFilePartsStream*>(object)->state;
  G_OBJECT_CLASS(pelko_file_parts_stream_parent_class)->finalize(object);
}

// GInputStream's default asynchronous reads run read_fn on a worker thread, so reading must not
// depend on the main loop's thread.
static void pelko_file_parts_stream_class_init(PelkoFilePartsStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = pelko_file_parts_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = pelko_file_parts_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = pelko_file_parts_stream_close;
}

static void pelko_file_parts_stream_init(PelkoFilePartsStream* self) {
  self->state = new pelko::platform::gtk::PartsState();
}

}  // extern "C"

namespace pelko::platform::gtk {

GInputStream* file_parts_stream_new(int fd, std::vector<StreamPart> parts) {
  auto* stream = static_cast<PelkoFilePartsStream*>(g_object_new(pelko_file_parts_stream_get_type(), nullptr));
  stream->state->fd = fd;
  stream->state->parts = std::move(parts);
  return G_INPUT_STREAM(stream);
}

// Equals the number of bytes the stream yields when it is read to its end.
std::uint64_t total_length(const std::vector<StreamPart>& parts) {
  std::uint64_t total = 0;
  for (const auto& part : parts) total += part.literal.size() + part.file_length;
  return total;
}

}  // namespace pelko::platform::gtk
