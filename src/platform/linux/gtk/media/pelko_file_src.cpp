// A GStreamer source for local-file URLs, loaded by the web views' media players. WebKit's own
// network source takes only http(s) and blob URLs, so <video src="pelko-file://..."> would not
// play; this element reads the named file directly, seekable, in the web process, within the
// scope the application's process handed down (see local_file_scope.h).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <string>
#include <unistd.h>

#include "platform/linux/gtk/local_file_scope.h"
#include "platform/linux/gtk/local_file_urls.h"

namespace {

// The scope the application's process put in the environment; without it (a process that did
// not come from our shell) only the hidden folders of the home folder are kept out.
const pelko::platform::gtk::LocalFileScope& page_file_scope() {
  // Built at the first call and kept for the life of the process, so a later change of the
  // environment has no effect; C++ guards the initialisation against two threads arriving
  // together.
  static const pelko::platform::gtk::LocalFileScope scope = [] {
    const char* text = std::getenv(pelko::platform::gtk::kLocalFileScopeVariable);
    // A missing variable and text that scope_from_text() rejects both end in the fallback below.
    if (auto handed = text ? pelko::platform::gtk::scope_from_text(text) : std::nullopt) return *handed;
    pelko::platform::gtk::LocalFileScope fallback;
    const char* home = std::getenv("HOME");
    fallback.home = home && home[0] == '/' ? home : "/";
    return fallback;
  }();
  return scope;
}

}  // namespace

extern "C" {

// The instance GObject allocates. The parent must stay first, since the callbacks cast between
// GstBaseSrc and this struct. GObject runs no C++ constructors, so path is a pointer that init
// creates and finalize deletes.
typedef struct {
  GstBaseSrc parent;
  gchar* uri;
  std::string* path;
  int fd;
  guint64 size;
} PelkoFileSrc;

typedef struct {
  GstBaseSrcClass parent_class;
} PelkoFileSrcClass;

static void pelko_file_src_uri_handler_init(gpointer iface, gpointer);

G_DEFINE_TYPE_WITH_CODE(PelkoFileSrc, pelko_file_src, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, pelko_file_src_uri_handler_init))

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Parses before it stores, so a bad URL leaves the previous uri and path as they were. The scope
// is not judged here but in start, when the file is opened.
static gboolean set_uri(PelkoFileSrc* self, const gchar* uri, GError** error) {
  auto path = uri ? pelko::platform::gtk::local_file_path(uri) : std::nullopt;
  if (!path) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "%s",
                pelko::platform::gtk::path_not_allowed_text(uri ? uri : "").c_str());
    return FALSE;
  }
  // uri and path change under one lock, which uri_get_uri takes too, so it cannot copy a string
  // that is being freed.
  GST_OBJECT_LOCK(self);
  g_free(self->uri);
  self->uri = g_strdup(uri);
  *self->path = *path;
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

static gboolean pelko_file_src_start(GstBaseSrc* base) {
  auto* self = reinterpret_cast<PelkoFileSrc*>(base);
  auto opening = pelko::platform::gtk::open_local_file(*self->path, page_file_scope());
  if (opening.fd < 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("cannot open %s", self->path->c_str()), ("%s", opening.refusal.c_str()));
    return FALSE;
  }
  self->fd = opening.fd;
  self->size = opening.size;
  return TRUE;
}

static gboolean pelko_file_src_stop(GstBaseSrc* base) {
  auto* self = reinterpret_cast<PelkoFileSrc*>(base);
  if (self->fd >= 0) ::close(self->fd);
  // Marks the file as closed, so that get_size refuses and a repeated stop cannot close a number
  // the process has since reused.
  self->fd = -1;
  return TRUE;
}

static gboolean pelko_file_src_get_size(GstBaseSrc* base, guint64* size) {
  auto* self = reinterpret_cast<PelkoFileSrc*>(base);
  if (self->fd < 0) return FALSE;
  *size = self->size;
  return TRUE;
}

// True without a seek callback of its own because fill reads at the absolute offset it is given.
static gboolean pelko_file_src_is_seekable(GstBaseSrc*) { return TRUE; }

// Fills one buffer from offset. With a file of 100000 bytes, a request for 65536 bytes at offset
// 65536 reads 34464, meets the end, shrinks the buffer to that and marks it 65536 to 100000; a
// request at 100000 gives end of stream.
static GstFlowReturn pelko_file_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  auto* self = reinterpret_cast<PelkoFileSrc*>(base);
  if (offset >= self->size) return GST_FLOW_EOS;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  gsize done = 0;
  while (done < length) {
    // pread may return less than asked, hence the loop; it leaves the descriptor's own position
    // alone.
    ssize_t n = ::pread(self->fd, map.data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      gst_buffer_unmap(buffer, &map);
      GST_ELEMENT_ERROR(self, RESOURCE, READ, (nullptr), ("%s", std::strerror(errno)));
      return GST_FLOW_ERROR;
    }
    // The file ended before length bytes, for example because it was shortened after start took
    // its size.
    if (n == 0) break;
    done += static_cast<gsize>(n);
  }
  gst_buffer_unmap(buffer, &map);
  if (done == 0) return GST_FLOW_EOS;
  // Without this, downstream would take the unread rest of the buffer for file contents.
  gst_buffer_resize(buffer, 0, static_cast<gssize>(done));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + done;
  return GST_FLOW_OK;
}

static void pelko_file_src_finalize(GObject* object) {
  auto* self = reinterpret_cast<PelkoFileSrc*>(object);
  g_free(self->uri);
  delete self->path;
  G_OBJECT_CLASS(pelko_file_src_parent_class)->finalize(object);
}

static void pelko_file_src_class_init(PelkoFileSrcClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = pelko_file_src_finalize;
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "Pelko local file source", "Source/File",
                                        "Reads the file a pelko-file URL names", "Pelko");
  auto* base = GST_BASE_SRC_CLASS(klass);
  base->start = pelko_file_src_start;
  base->stop = pelko_file_src_stop;
  base->get_size = pelko_file_src_get_size;
  base->is_seekable = pelko_file_src_is_seekable;
  base->fill = pelko_file_src_fill;
}

static void pelko_file_src_init(PelkoFileSrc* self) {
  self->uri = nullptr;
  self->path = new std::string();
  self->fd = -1;
  self->size = 0;
  gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

static GstURIType uri_get_type(GType) { return GST_URI_SRC; }

static const gchar* const* uri_get_protocols(GType) {
  // Static because the caller gets the bare pointer, and ended by a null as GStreamer expects; the
  // name is the same as kLocalFileScheme.
  static const gchar* protocols[] = {"pelko-file", nullptr};
  return protocols;
}

static gchar* uri_get_uri(GstURIHandler* handler) {
  auto* self = reinterpret_cast<PelkoFileSrc*>(handler);
  GST_OBJECT_LOCK(self);
  // The caller owns the copy; g_strdup gives null while no URL has been set.
  gchar* uri = g_strdup(self->uri);
  GST_OBJECT_UNLOCK(self);
  return uri;
}

static gboolean uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
  return set_uri(reinterpret_cast<PelkoFileSrc*>(handler), uri, error);
}

static void pelko_file_src_uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = uri_get_type;
  handler->get_protocols = uri_get_protocols;
  handler->get_uri = uri_get_uri;
  handler->set_uri = uri_set_uri;
}

static gboolean plugin_init(GstPlugin* plugin) {
  // The primary rank puts this element ahead of lower-ranked ones when GStreamer chooses a source
  // for the scheme.
  return gst_element_register(plugin, "pelkofilesrc", GST_RANK_PRIMARY, pelko_file_src_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, pelkofile, "Local files of the Pelko pages", plugin_init,
                  PELKO_VERSION, "Proprietary", "Pelko", "https://pelko.invalid/")

}  // extern "C"
