#include "platform/linux/pulse/pulse_connection.h"

#include <charconv>
#include <cstring>

namespace pelko::platform::pulse {
namespace {

std::mutex g_current_mutex;
std::shared_ptr<Connection> g_current;

std::string text_or_empty(const char* s) { return s ? s : ""; }

std::optional<std::uint32_t> pid_property(const pa_proplist* props) {
  const char* value = props ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (!value) return std::nullopt;
  std::uint32_t pid = 0;
  const char* end = value + std::strlen(value);
  auto [ptr, err] = std::from_chars(value, end, pid);
  if (err != std::errc{} || ptr != end) return std::nullopt;
  return pid;
}

// Collects the entries of one list query; the server calls back once per entry, then once
// with eol set.
template <class Info, class Entry>
struct ListQuery {
  Connection* connection;
  std::vector<Entry> entries;
  bool failed = false;
  Entry (*convert)(const Info*);

  static void on_entry(pa_context*, const Info* info, int eol, void* self_ptr) {
    auto* self = static_cast<ListQuery*>(self_ptr);
    if (eol < 0) self->failed = true;
    if (eol == 0 && info) self->entries.push_back(self->convert(info));
    if (eol != 0) self->connection->signal();
  }
};

template <class Info, class Entry, class Start>
std::optional<std::vector<Entry>> run_list(Connection& c, Start start, Entry (*convert)(const Info*)) {
  ListQuery<Info, Entry> query{&c, {}, false, convert};
  if (!c.wait(start(c.context(), &ListQuery<Info, Entry>::on_entry, &query)) || query.failed) return std::nullopt;
  return std::move(query.entries);
}

}  // namespace

std::shared_ptr<Connection> Connection::acquire() {
  std::lock_guard guard(g_current_mutex);
  if (g_current) {
    Lock lock(*g_current);
    if (g_current->healthy()) return g_current;
  }
  std::shared_ptr<Connection> fresh(new Connection());
  if (!fresh->connect()) {
    g_current.reset();
    return nullptr;
  }
  g_current = fresh;
  return fresh;
}

bool Connection::connect() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Pelko");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Pelko", props);
  pa_proplist_free(props);
  if (!context_) return false;
  pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
  // Never start a server of our own: the sound system is the desktop's (or the tests').
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) return false;
  Lock lock(*this);
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return true;
    if (!PA_CONTEXT_IS_GOOD(state)) return false;
    wait_for_event();
  }
}

Connection::~Connection() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool Connection::healthy() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool Connection::wait(pa_operation* op) {
  if (!op) return false;
  pa_operation_state_t state;
  while ((state = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) {
    // A context that dies cancels its operations, and its state callback wakes us.
    if (!healthy()) {
      pa_operation_cancel(op);
      state = PA_OPERATION_CANCELLED;
      break;
    }
    wait_for_event();
  }
  pa_operation_unref(op);
  return state == PA_OPERATION_DONE;
}

std::string Connection::last_error() const { return pa_strerror(pa_context_errno(context_)); }

std::optional<ServerInfo> Connection::server_info() {
  struct Query {
    Connection* connection;
    ServerInfo info;
  } query{this, {}};
  auto on_info = [](pa_context*, const pa_server_info* info, void* self_ptr) {
    auto* self = static_cast<Query*>(self_ptr);
    if (info) self->info = {text_or_empty(info->default_sink_name), text_or_empty(info->default_source_name)};
    self->connection->signal();
  };
  if (!wait(pa_context_get_server_info(context_, on_info, &query))) return std::nullopt;
  return query.info;
}

std::optional<std::vector<SinkInfo>> Connection::sinks() {
  return run_list<pa_sink_info, SinkInfo>(
      *this, [](pa_context* c, pa_sink_info_cb_t cb, void* u) { return pa_context_get_sink_info_list(c, cb, u); },
      +[](const pa_sink_info* i) {
        return SinkInfo{i->index, text_or_empty(i->name), text_or_empty(i->description), i->sample_spec,
                        i->monitor_source, text_or_empty(i->monitor_source_name)};
      });
}

std::optional<std::vector<SourceInfo>> Connection::sources() {
  return run_list<pa_source_info, SourceInfo>(
      *this,
      [](pa_context* c, pa_source_info_cb_t cb, void* u) { return pa_context_get_source_info_list(c, cb, u); },
      +[](const pa_source_info* i) {
        return SourceInfo{i->index, text_or_empty(i->name), text_or_empty(i->description), i->sample_spec,
                          i->monitor_of_sink != PA_INVALID_INDEX};
      });
}

std::optional<std::vector<SinkInputInfo>> Connection::sink_inputs() {
  return run_list<pa_sink_input_info, SinkInputInfo>(
      *this,
      [](pa_context* c, pa_sink_input_info_cb_t cb, void* u) { return pa_context_get_sink_input_info_list(c, cb, u); },
      +[](const pa_sink_input_info* i) { return SinkInputInfo{i->index, i->sink, pid_property(i->proplist)}; });
}

std::optional<std::vector<SourceOutputInfo>> Connection::source_outputs() {
  return run_list<pa_source_output_info, SourceOutputInfo>(
      *this,
      [](pa_context* c, pa_source_output_info_cb_t cb, void* u) {
        return pa_context_get_source_output_info_list(c, cb, u);
      },
      +[](const pa_source_output_info* i) { return SourceOutputInfo{i->index, i->source}; });
}

}  // namespace pelko::platform::pulse
