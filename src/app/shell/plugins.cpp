/*
 * Carries out plug-in commands: file dialogs, message boxes, opening links, revealing files,
 * notifications and clipboard text. `invoke` splits the command name, checks it against
 * `registered_` and `allowed_`, decodes the arguments, and then either answers at once or gives a
 * copy of the `Responder` to a callback that answers later. The dialog commands go through `app_`;
 * the three dialog methods build the GTK dialogs themselves and must run on the main thread. State
 * handed to GTK and GIO as a raw pointer is a heap object, deleted by the callback that receives
 * it or by the signal's destroy hook.
 */
#include "app/shell/plugins.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include <filesystem>

#include "app/shell/command_args.hpp"
#include "app/shell/gtk_util.hpp"
#include "meshtastic/json/rules.hpp"

namespace zorvi::shell {
namespace {

// Plug-in commands read their arguments as the named commands do: a missing or mistyped one fails
// with the same sentence.
Result<std::string> text_arg(std::string_view command, const nlohmann::json& args, std::string_view key,
                             bool optional = false) {
    auto value = decode_arg(command, {key, ArgKind::string, optional}, args);
    if (!value) return fail(value.error());
    if (auto* text = std::get_if<std::string>(&*value)) return std::move(*text);
    // An optional argument that was left out becomes an empty string, so callers can't tell it
    // from one given as empty text.
    return std::string();
}

Result<bool> bool_arg(std::string_view command, const nlohmann::json& args, std::string_view key) {
    auto value = decode_arg(command, {key, ArgKind::boolean, true}, args);
    if (!value) return fail(value.error());
    auto* flag = std::get_if<bool>(&*value);
    // The flag is always optional: left out, it counts as false.
    return flag && *flag;
}

// An optional list of {name, extensions: [text]}.
Result<std::vector<FileFilter>> filters_arg(std::string_view command, const nlohmann::json& args) {
    // Taken as raw JSON because the list's shape is checked by hand below. The first bad entry
    // refuses the whole argument, while a filter without `name` or `extensions` is accepted with
    // that field empty.
    auto value = decode_arg(command, {"filters", ArgKind::json, true}, args);
    if (!value) return fail(value.error());
    std::vector<FileFilter> out;
    const auto* list = std::get_if<nlohmann::json>(&*value);
    if (!list) return out;
    // Builds the refusal for a value `v` of the wrong type, always under the argument's name
    // `filters`, however deep in the list `v` sits.
    auto wrong = [&](const nlohmann::json& v, std::string_view expected) {
        return fail(fmt::format("invalid args `filters` for command `{}`: {}", command,
                                meshtastic::json::invalid_type(v, expected)));
    };
    if (!list->is_array()) return wrong(*list, "a sequence");
    for (const auto& f : *list) {
        if (!f.is_object()) return wrong(f, "struct FileFilter");
        FileFilter filter;
        if (auto name = f.find("name"); name != f.end()) {
            if (!name->is_string()) return wrong(*name, "a string");
            filter.name = name->get<std::string>();
        }
        if (auto extensions = f.find("extensions"); extensions != f.end()) {
            if (!extensions->is_array()) return wrong(*extensions, "a sequence");
            for (const auto& e : *extensions) {
                if (!e.is_string()) return wrong(e, "a string");
                filter.extensions.push_back(e.get<std::string>());
            }
        }
        out.push_back(std::move(filter));
    }
    return out;
}

// Gives results of different types one common form, so a command can check them all in one loop.
// The pointer refers into `r`, so it is good only while that result lives; the callers pass named
// locals.
template <class T>
const Error* error_of(const Result<T>& r) {
    return r ? nullptr : &r.error();
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions come without the dot: `png` becomes the pattern `*.png`. A filter with
        // several extensions matches a file that fits one of them.
        for (auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// The caller of `gtk_file_chooser_get_filenames` owns both the list and each name in it, so every
// name is copied and freed in the loop and the list cells are freed afterwards.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* l = files; l; l = l->next) {
        paths.emplace_back(static_cast<char*>(l->data));
        g_free(l->data);
    }
    g_slist_free(files);
    return paths;
}

// Carries a C++ callback through GTK's `gpointer` user data. The signal connection owns it: the
// destroy hook given at connect time deletes it when the handler goes away.
template <class F>
struct Pending {
    F done;
};

// Web, mail and telephone links only; anything else (files, custom schemes) is refused.
bool openable(const std::string& url) {
    for (const char* prefix : {"http://", "https://", "mailto:", "tel:"}) {
        std::string_view p = prefix;
        if (url.size() > p.size() && g_ascii_strncasecmp(url.c_str(), prefix, p.size()) == 0) return true;
    }
    return false;
}

// Shows the chooser modally; `done` gets the chosen paths once, or nothing when it was cancelled.
void run_chooser(GtkFileChooserNative* native, std::function<void(std::optional<std::vector<std::string>>)> done) {
    using P = Pending<std::function<void(std::optional<std::vector<std::string>>)>>;
    g_signal_connect_data(
        native, "response",
        G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* p = static_cast<P*>(data);
            std::optional<std::vector<std::string>> result;
            // The paths must be read while the dialog still exists. Every response other than
            // accept leaves `result` null, which callers take as cancelled.
            if (response == GTK_RESPONSE_ACCEPT) result = chosen_paths(GTK_FILE_CHOOSER(dialog));
            // The callback is moved out of `p` first, because dropping the dialog also drops the
            // handler that owns `p`.
            auto done = std::move(p->done);
            // Gives up the reference that `gtk_file_chooser_native_new` returned. A native chooser
            // is not a widget, so no parent or toolkit list owns it, and this handler is where its
            // life ends.
            g_object_unref(dialog);
            done(std::move(result));
        }),
        new P{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<P*>(data); }, GConnectFlags{});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void Plugins::open_dialog(GtkWindow* parent, OpenDialog o,
                          std::function<void(std::optional<std::vector<std::string>>)> done) {
    assert_main_thread();
    auto action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A null title lets GTK choose its own. The underscores in the button labels mark the keyboard
    // mnemonics.
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent, action, "_Open", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    add_filters(chooser, o.filters);
    if (!o.default_path.empty()) {
        std::filesystem::path p = o.default_path;
        // An existing folder is where the chooser starts; anything else is treated as a file to be
        // preselected.
        if (std::filesystem::is_directory(p))
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        else
            gtk_file_chooser_set_filename(chooser, p.c_str());
    }
    run_chooser(native, std::move(done));
}

void Plugins::save_dialog(GtkWindow* parent, SaveDialog o, std::function<void(std::optional<std::string>)> done) {
    assert_main_thread();
    GtkFileChooserNative* native = gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent,
                                                               GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* chooser = GTK_FILE_CHOOSER(native);
    // GTK asks before an existing file is chosen, so a path reaches `done` only after the user has
    // agreed to replace that file.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, o.filters);
    if (!o.default_path.empty()) {
        std::filesystem::path p = o.default_path;
        if (std::filesystem::is_directory(p)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else {
            // The file to save may not exist yet, so folder and name are set apart:
            // `/home/a/notes.txt` starts in `/home/a` with `notes.txt` typed in. A bare
            // `notes.txt` has no parent path and sets only the name, and so does a path whose
            // folder is missing.
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path()))
                gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        }
    }
    // Reduces the chooser's list to the single path a save can yield; cancelling and an empty list
    // both become null.
    run_chooser(native, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
        std::optional<std::string> result;
        if (paths && !paths->empty()) result = paths->front();
        done(std::move(result));
    });
}

void Plugins::message_dialog(GtkWindow* parent, std::string title, std::string message, std::string kind,
                             std::function<void()> done) {
    assert_main_thread();
    // A kind other than `error` or `warning`, the empty one included, shows as plain information.
    auto type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    // The message goes in as an argument to `%s`, not as the format itself, so a percent sign in
    // it is shown as written.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    using P = Pending<std::function<void()>>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            // The response code is ignored: pressing OK and closing the window both count as the
            // message having been seen. As in `run_chooser`, the callback is taken out before the
            // dialog is destroyed, and runs last.
            auto* p = static_cast<P*>(data);
            auto done = std::move(p->done);
            gtk_widget_destroy(GTK_WIDGET(d));
            if (done) done();
        }),
        new P{std::move(done)}, [](gpointer data, GClosure*) { delete static_cast<P*>(data); }, GConnectFlags{});
    gtk_widget_show(dialog);
}

// Runs one plug-in command and answers through `responder`. `cmd` must begin with `plugin:`, since
// the split below skips those characters by count. Refusals are given in a fixed order: malformed
// name, unknown plug-in, command not allowed, then bad arguments.
void Plugins::invoke(const std::string& cmd, const nlohmann::json& args, const Responder& responder) {
    // "plugin:NAME|COMMAND"
    auto bar = cmd.find('|');
    if (bar == std::string::npos) {
        responder.reject(fmt::format("Command {} not found", cmd));
        return;
    }
    // Seven is the length of `plugin:`. In `plugin:dialog|open` the bar is at 13, so the plug-in
    // is the 6 characters from 7, `dialog`, and the command is the rest from 14, `open`.
    std::string plugin = cmd.substr(7, bar - 7);
    std::string command = cmd.substr(bar + 1);
    if (!registered_.contains(plugin)) {
        responder.reject(fmt::format("Plugin {} not found", plugin));
        return;
    }
    // The allow list holds keys such as `dialog|open`. A command that is not on it is answered as
    // not allowed even if no branch below knows it.
    if (!allowed_.contains(plugin + "|" + command)) {
        responder.reject(fmt::format("{}.{} not allowed", plugin, command));
        return;
    }

    if (plugin == "dialog") {
        if (command == "open") {
            auto title = text_arg(cmd, args, "title", true);
            auto default_path = text_arg(cmd, args, "defaultPath", true);
            auto filters = filters_arg(cmd, args);
            auto multiple_arg = bool_arg(cmd, args, "multiple");
            auto directory = bool_arg(cmd, args, "directory");
            // All arguments are decoded first and the earliest failure in this order is reported.
            // The results may be dereferenced only after this loop, and no dialog appears for a
            // refused call.
            for (const Error* e : {error_of(title), error_of(default_path), error_of(filters), error_of(multiple_arg),
                                   error_of(directory)})
                if (e) return responder.reject(e->message());
            OpenDialog o{std::move(*title), std::move(*default_path), std::move(*filters), *multiple_arg, *directory};
            // Copied before `o` is moved away, because the callback needs it to choose the shape
            // of the answer.
            bool multiple = o.multiple;
            // The callback keeps its own copy of `responder`, so the answer can be given after
            // `invoke` has returned.
            app_.open_dialog(std::move(o), [responder, multiple](std::optional<std::vector<std::string>> paths) {
                if (!paths || paths->empty()) return responder.resolve(nullptr);
                // The shape follows the request, not the number of files: with `multiple` set, one
                // chosen file still comes back as a list of one, otherwise as plain text.
                // Cancelling gives null either way.
                if (multiple) return responder.resolve(*paths);
                responder.resolve(paths->front());
            });
        } else if (command == "save") {
            auto title = text_arg(cmd, args, "title", true);
            auto default_path = text_arg(cmd, args, "defaultPath", true);
            auto filters = filters_arg(cmd, args);
            for (const Error* e : {error_of(title), error_of(default_path), error_of(filters)})
                if (e) return responder.reject(e->message());
            SaveDialog o{std::move(*title), std::move(*default_path), std::move(*filters)};
            app_.save_dialog(std::move(o), [responder](std::optional<std::string> path) {
                if (!path) return responder.resolve(nullptr);
                responder.resolve(*path);
            });
        } else if (command == "message") {
            auto title = text_arg(cmd, args, "title", true);
            // Only the message text is required; title and kind fall back to empty strings, which
            // `message_dialog` handles.
            auto message = text_arg(cmd, args, "message");
            auto kind = text_arg(cmd, args, "kind", true);
            for (const Error* e : {error_of(title), error_of(message), error_of(kind)})
                if (e) return responder.reject(e->message());
            app_.message_dialog(std::move(*title), std::move(*message), std::move(*kind),
                                [responder] { responder.resolve(nullptr); });
        } else {
            responder.reject(fmt::format("Command {} not found", cmd));
        }
        return;
    }

    if (plugin == "opener") {
        if (command == "open_url") {
            auto url_arg = text_arg(cmd, args, "url");
            if (!url_arg) return responder.reject(url_arg.error().message());
            const std::string url = std::move(*url_arg);
            if (!openable(url)) return responder.reject("Only web, mail and telephone links can be opened");
            // The launch finishes later and carries only a raw pointer, so a heap copy of the
            // responder goes along. The callback puts it in a `unique_ptr` at once, which frees it
            // on success and failure alike.
            auto* r = new Responder(responder);
            g_app_info_launch_default_for_uri_async(
                url.c_str(), nullptr, nullptr,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Responder> r(static_cast<Responder*>(data));
                    GError* error = nullptr;
                    if (g_app_info_launch_default_for_uri_finish(result, &error)) return r->resolve(nullptr);
                    std::string why = error ? error->message : "no handler";
                    if (error) g_error_free(error);
                    r->reject(fmt::format("The link couldn't be opened: {}", why));
                },
                r);
        } else if (command == "reveal_item_in_dir") {
            auto path_arg = text_arg(cmd, args, "path");
            if (!path_arg) return responder.reject(path_arg.error().message());
            const std::string path = std::move(*path_arg);
            // Checked up front so that a path that doesn't exist gets a clear refusal instead of a
            // request to the file manager.
            if (path.empty() || !std::filesystem::exists(path))
                return responder.reject("There is no file at that path");
            GFile* file = g_file_new_for_path(path.c_str());
            char* uri = g_file_get_uri(file);
            g_object_unref(file);
            struct Reveal {
                Responder responder;
                std::string folder_uri;
            };
            GFile* parent = g_file_new_for_path(std::filesystem::path(path).parent_path().c_str());
            char* folder = g_file_get_uri(parent);
            g_object_unref(parent);
            auto* reveal = new Reveal{responder, folder};
            g_free(folder);
            // The `^as` format reads a null-terminated array, hence the closing null. It copies
            // the strings into the variant, which is why `uri` can be freed right after the call
            // is started.
            const char* uris[] = {uri, nullptr};
            // Returns a reference that must be given back; the call's callback does so through
            // `source`, which is this same connection.
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            if (!bus) {
                // Without a session bus no callback will run to free `reveal`, so it is taken over
                // here and the folder is opened directly.
                std::unique_ptr<Reveal> owned(reveal);
                g_free(uri);
                if (g_app_info_launch_default_for_uri(owned->folder_uri.c_str(), nullptr, nullptr))
                    return responder.resolve(nullptr);
                return responder.reject("The folder couldn't be opened");
            }
            // The file manager's own interface selects the file; without one, open its folder.
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
                    GError* error = nullptr;
                    GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    g_object_unref(source);
                    if (v) {
                        g_variant_unref(v);
                        return reveal->responder.resolve(nullptr);
                    }
                    // A null reply means `error` was set. It is dropped, not reported, because the
                    // folder is still to be tried; only a failure of that second attempt reaches
                    // the caller.
                    g_error_free(error);
                    GError* open_error = nullptr;
                    if (g_app_info_launch_default_for_uri(reveal->folder_uri.c_str(), nullptr, &open_error))
                        return reveal->responder.resolve(nullptr);
                    std::string why = open_error ? open_error->message : "no handler";
                    if (open_error) g_error_free(open_error);
                    reveal->responder.reject(fmt::format("The folder couldn't be opened: {}", why));
                },
                reveal);
            g_free(uri);
        } else {
            responder.reject(fmt::format("Command {} not found", cmd));
        }
        return;
    }

    if (plugin == "notification") {
        // Permission is reported as granted without asking anyone, so both queries are answered at
        // once. A notification that can't be shown is reported by `notify` itself.
        if (command == "is_permission_granted") return responder.resolve(true);
        if (command == "request_permission") return responder.resolve("granted");
        if (command == "notify") {
            auto title = text_arg(cmd, args, "title");
            auto body = text_arg(cmd, args, "body", true);
            for (const Error* e : {error_of(title), error_of(body)})
                if (e) return responder.reject(e->message());
            auto shown = app_.notify(*title, *body);
            if (!shown) return responder.reject(shown.error().message());
            return responder.resolve(nullptr);
        }
        return responder.reject(fmt::format("Command {} not found", cmd));
    }

    if (plugin == "clipboard-manager") {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (command == "write_text") {
            auto text_given = text_arg(cmd, args, "text");
            if (!text_given) return responder.reject(text_given.error().message());
            const std::string text = std::move(*text_given);
            // The length is given in bytes, so GTK doesn't have to look for the end of the text.
            gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
            // Asks for the text to be kept by a clipboard manager, if there is one, so that it can
            // outlive the application.
            gtk_clipboard_store(clipboard);
            return responder.resolve(nullptr);
        }
        if (command == "read_text") {
            // The text may have to come from another application, so it is requested and answered
            // later. The callback owns the heap copy of the responder, as in `open_url`.
            gtk_clipboard_request_text(
                clipboard,
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    std::unique_ptr<Responder> r(static_cast<Responder*>(data));
                    if (!text) return r->reject("The clipboard holds no text");
                    // `text` belongs to GTK and lasts only for this callback, so the answer is
                    // built from a copy.
                    r->resolve(std::string(text));
                },
                new Responder(responder));
            return;
        }
        return responder.reject(fmt::format("Command {} not found", cmd));
    }

    // Reached by a plug-in that is registered and whose command is allowed but that has no branch
    // above; it gets the same answer as an unregistered one.
    responder.reject(fmt::format("Plugin {} not found", plugin));
}

}  // namespace zorvi::shell
