#pragma once
// ui::App: the one application object. Built on the UI thread by App::create, driven by the
// window host (logic, then ui, every frame) and never touched by another thread. Background
// work reaches it only through the inboxes below (ui/inbox.h: a send wakes the frame loop),
// drained by the work step.
//
// The windows and concerns are operations of ui::App, defined in one file each under src/ui/;
// what one window or concern alone uses is grouped in a small state struct, declared in that
// concern's header and held here by value (playlist, playback, settings, main_view, files,
// scenes, setup, theme_editor). A new window adds its struct to its own header and one member
// below; the engine, stores and pools are only forward-declared.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"
#include "ui/capture.h"
#include "ui/dialogs.h"
#include "ui/history_window.h"
#include "ui/inbox.h"
#include "ui/library_window.h"
#include "ui/logo.h"
#include "ui/main_window.h"
#include "ui/playback.h"
#include "ui/playlist.h"
#include "ui/scenes.h"
#include "ui/secondary.h"
#include "ui/settings.h"
#include "ui/setup.h"
#include "ui/radio_state.h"
#include "ui/state.h"
#include "ui/store_open.h"
#include "ui/store_writes.h"
#include "ui/texts.h"
#include "ui/theme.h"
#include "ui/visualizer_window.h"
#include "ui/web.h"
#include "ui/window.h"
#include "util/channel.h"
#include "util/result.h"
#include "util/tasks.h"

namespace backend {
class AudioBackend;
}
namespace history {
class History;
}
namespace library {
class Library;
}
namespace listening {
class Listen;
}
namespace loudness {
struct Loudness;
struct TagsMeta;
}  // namespace loudness

namespace ui {

struct NormDone;
struct TagProbeDone;
struct LibScanDone;
class TagPool;
class NormPool;
class LibPool;

using Clock = std::chrono::steady_clock;

// Frame statistics of the work and drawing steps, reported every 120 frames.
struct FrameStats {
    uint64_t frames = 0;
    std::optional<Clock::time_point> start;
    double sum_ms = 0, max_ms = 0;
    double logic_ms = 0, ui_ms = 0, lib_ms = 0, playlist_ms = 0;
    uint64_t logic_n = 0, ui_n = 0, lib_n = 0, playlist_n = 0;
    double fade_ms = 0, pos_ms = 0, spec_ms = 0, disp_ms = 0, transp_ms = 0, center_ms = 0,
           copper_ms = 0;
    Clock::time_point last_slow{};
    void reset_accumulators() {
        FrameStats fresh;
        fresh.frames = frames;
        fresh.start = start;
        fresh.last_slow = last_slow;
        *this = fresh;
    }
};

class App : public host::App {
  public:
    App();
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ------------------------------------------------------------------ shell (app.cpp, frame.cpp)
    // Start-up: builds the object and everything it owns, in order.
    static util::Result<std::unique_ptr<App>> create(host::Creation& creation,
                                                     radio::DirectoryConfig directory = {});
    void logic(host::Frame& frame) override;
    void ui(host::Frame& frame) override;
    void on_exit() override;

    // Clock of the frame loop and the playback controller; tests may replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };

    Clock::time_point start_instant{};
    Clock::time_point splash_deadline{};
    bool geometry_restored = false;
    SplashState splash;
    SplashLogo splash_logo;
    std::optional<Clock::time_point> prev_draw;
    FrameStats stats;
    std::optional<Clock::time_point> last_periodic_save;
    float startup_scale = 1.0f;  // system scale at start, for window geometry
    std::optional<window::VirtualScreen> virtual_screen;

    // The preload reader and the library's one-off jobs. Declared before what they use, so
    // that it is joined after their channels have closed (~App makes the long jobs stop).
    util::Tasks jobs;
    // Preload reader: requests (paths) out, replies (path, bytes or none) in.
    util::Sender<std::filesystem::path> preload_tx;
    Inbox<std::pair<std::filesystem::path, std::optional<std::vector<uint8_t>>>> preload_rx;
    // Files chosen in the add-files dialog.
    util::Sender<std::vector<std::filesystem::path>> added_files_tx;
    Inbox<std::vector<std::filesystem::path>> added_files_rx;

    // Draws one secondary window's host for this frame.
    void host_window(host::Frame& frame, Win w);
    void sync_main_geometry(host::Window& main);
    void position_display();
    void record_frame_stats(double ms);

    // ------------------------------------------------------------------ window bodies
    void draw_main_window();                         // main_window.cpp
    void draw_window_body(Win w, host::Window& hw);  // bodies.cpp
    void show_splash();                              // splash.cpp
    // The splash's logo texture: made (or remade at a new interface size) before the splash
    // is drawn, freed when the splash ends.
    void prepare_logo(host::Window& main);
    void release_logo(host::Window& main);
    void draw_help();   // help.cpp
    void draw_setup();  // setup.cpp
    // The visualizer window (visualizer_window.cpp): controls, then the chosen view.
    void draw_visualizer(host::Window& hw);
    void draw_vis_waves(ImDrawList& dl, const VisArea& a, const Palette& pal, bool lowpass);
    void draw_vis_spectrum(ImDrawList& dl, const VisArea& a, const Palette& pal);
    // LIVE: drains what the tap produced into the scopes, moves the display cursor, draws.
    // With `image` (the window, drawn by a software rasteriser), the lanes' columns are painted
    // on the CPU and handed to the window as its overlay, or else drawn as one image made
    // through its textures; otherwise as meshes.
    void draw_live(ImDrawList& dl, const VisArea& a, const Palette& pal, float ppp,
                   host::Window* image = nullptr);
    void draw_live_image(ImDrawList& dl, const VisArea& a, float ppp, host::Window& hw);
    void live_feed(std::uint32_t rate);
    void live_cursor_step(std::uint32_t rate);
    void show_setup_menu(const Palette& pal, const UiTexts& tx);

    // ------------------------------------------------------------------ setup window rows
    // (setup.cpp, setup_output.cpp, setup_tools.cpp). Each action applies and saves at once.
    void show_setup_general(const Palette& pal, const UiTexts& tx);
    void show_setup_output(const Palette& pal, const UiTexts& tx);
    void show_setup_device(const Palette& pal, const UiTexts& tx);
    void show_setup_norm(const Palette& pal, const UiTexts& tx);
    void show_setup_tools(const Palette& pal, const UiTexts& tx);
    // OUTPUT: LOCAL (false) or VBAN (true); the current choice does nothing.
    void choose_output(bool vban);
    // DEVICE: a local output by name, none for the system's default.
    void choose_local_out(std::optional<std::string> name);
    // The VBAN fields' commits (on focus loss or Enter), from the edit texts.
    void commit_vban_ips();
    void commit_vban_port();
    void commit_vban_name();
    void choose_vban_rate(std::uint32_t rate);
    void toggle_vban_lock();  // EXCL
    // THREAD: the worker count of the three pools (saved by the caller).
    void set_norm_threads(std::uint32_t n);
    void toggle_debug_log();
    // CHANGE…: asks the folder picker (blocking) for the recordings folder.
    void change_rec_dir();
    // The recordings folder as shown: the setting, else the default folder, else "recordings".
    std::string rec_folder_text();
    // ------------------------------------------------------------------ engine
    std::unique_ptr<backend::AudioBackend> player;

    // ------------------------------------------------------------------ stores and pools (app.cpp)
    // Each store is absent when it failed to open.
    std::shared_ptr<library::Library> library;
    // What went wrong with the stores at start (a failure, a damaged file set aside); the
    // display panel shows it until clicked.
    std::vector<StoreNotice> store_notices;
    std::shared_ptr<history::History> history;
    std::shared_ptr<listening::Listen> listen;
    util::Sender<NormDone> norm_tx;  // shared by every normalisation pool
    Inbox<NormDone> norm_rx;
    Inbox<TagProbeDone> tag_rx;
    std::optional<Inbox<LibScanDone>> lib_rx;  // only with the library store
    std::unique_ptr<TagPool> tag_pool;
    std::unique_ptr<NormPool> norm_pool;
    std::unique_ptr<LibPool> lib_pool;
    void start_pools();
    // Start-up: the library, history and listen stores, each timed and logged.
    void open_stores();
    // Work step: the tag results of restored and appended entries.
    void take_tag_results();

    // ------------------------------------------------------------------ state groups
    Settings settings;       // every persisted setting (settings.h)
    PlaylistModel playlist;  // playlist.cpp
    PlaybackState playback;  // playback.cpp, playback_steps.cpp, norm.cpp
    MainView main_view;      // main_window.cpp, display_panel.cpp, spectrum.cpp, playlist_view.cpp
    AddFilesState files;     // dialogs.cpp
    SceneState scenes;       // the scene window
    SetupState setup;        // setup.cpp
    ThemeEditor theme_editor;  // theme_window.cpp
    WebServerState web;        // web.cpp
    VisualizerState vis;       // visualizer_window.cpp

    // The language table of the current `lang`.
    const UiTexts& t() const { return tr(settings.lang); }
    static const UiTexts& tr(uint8_t lang) { return ui::tr(lang); }

    // ------------------------------------------------------------------ output and capture
    // (capture.cpp)
    CaptureState capture;
    // Re-routes the engine's output after an output or VBAN setting changed; saves the state
    // unless the engine refused the switch.
    void rebuild_player();
    // Start-up: lists the capture sources and re-applies the saved one.
    void init_capture();
    // Work step: removes a capture source whose device died and forgets it; true while the
    // capture source is being recorded (the frame then asks for 16-ms repaints).
    bool supervise_capture();
    // REC while a capture source plays: starts the engine's WAV recorder (or stops it while it
    // records). False when the click is for the stream recorder (no capture source, or a
    // stream recording runs).
    bool rec_capture_click();
    // The engine's WAV recorder is recording.
    bool wav_recording() const;

    // ------------------------------------------------------------------ windows
    std::array<SecondaryWindow, static_cast<size_t>(Win::Count)> windows{};
    window::Slots main_geom;
    std::array<float, 2> main_restore_size{400.0f, 320.0f};
    float min_size_zoom = 0.0f;  // the zoom the main window's minimum size was last given at
    SecondaryWindow& win(Win w) { return windows[static_cast<size_t>(w)]; }
    // What each window was last described as to the host, reused so that an unchanged title
    // is not copied every frame.
    std::array<host::WindowDesc, static_cast<size_t>(Win::Count)> window_descs{};

    // ------------------------------------------------------------------ playlist (playlist.cpp)
    // Every edit of the entries calls it (the filtered view is rebuilt on its next use).
    void playlist_changed();
    void push_tracks(const std::vector<std::filesystem::path>& paths);
    // Appends the dropped audio files (the playlist's extension filter applies).
    void handle_dropped_files(const std::vector<std::string>& dropped);
    void remove_track(size_t i);
    void reorder(size_t from, size_t to);
    // Sorts the entries of the filtered view (playlist indices in order) by listened seconds.
    void sort_playlist_by_listen(const std::vector<size_t>& view);
    // Ejects and empties the playlist (setup window's CLEAR PLAYLIST).
    void clear_playlist();
    std::vector<std::string> playlist_paths() const;
    // The whole file or bytes of entry i; none for a file above the whole-file size.
    std::optional<std::vector<uint8_t>> track_bytes(size_t i) const;
    // Entry i's audio for the engine: read whole, or opened to play from disk when above the
    // whole-file size. A FIFO or a device is refused without waiting.
    util::Result<EntryAudio> entry_audio(size_t i) const;
    bool valid(std::optional<size_t> i) const { return i && *i < playlist.tracks.size(); }
    std::optional<size_t> index_of_id(uint64_t id) const;
    // Tags of a file head; empty when it cannot be read.
    loudness::TagsMeta file_tags_of(const std::filesystem::path& p) const;
    // Registers appended files with the library store (when it is open), in one transaction
    // on the writer thread.
    void register_orphans(std::vector<std::filesystem::path> paths,
                          std::vector<loudness::TagsMeta> tags);

    // ------------------------------------------------------------------ playback (playback.cpp)
    float effective_volume() const {
        return settings.vban_enabled && settings.vban_vol_lock ? 1.0f : settings.volume;
    }
    void start_transition_to(size_t i);
    void play_index_at(size_t i, float v);
    bool load_track_at(size_t i, float v);
    void next_track();
    std::optional<size_t> next_index();  // the next-entry rule of the automatic advance
    std::optional<size_t> random_index(std::optional<size_t> base);
    void preload_next();
    void toggle_pause();
    void pause();
    void seek_by(float delta);
    std::optional<std::string> listen_key(size_t i) const;
    void flush_listen();
    void transition_step();  // drawing step, every frame
    void playback_step();    // work step, while the engine plays
    // How soon the work step must run again while an entry plays and nothing is drawn (the
    // main window iconified, no other window open).
    std::chrono::milliseconds hidden_play_wait() const;
    // Work step: every waiting preload reply becomes the preload slot (or is dropped).
    void take_preload_replies();
    void on_preload_reply(const std::filesystem::path& path,
                          std::optional<std::vector<uint8_t>> bytes);
    // The stop of next_track: idle, engine stopped, position 0; indices kept.
    void stop_playback();
    void on_entry_ended();                          // the playback step's end of an entry
    void begin_fade_in(size_t target, float secs);  // Incoming phase from volume 0
    void reset_play();  // a play begins: position 0, listening time flushed and reset
    // Store writes, queued on the writer thread (a commit waits for the disk) in the order
    // given; false when the store is absent. Their results come back through store_rx, taken
    // by the work step (take_store_replies): listened seconds reach listen_map once stored,
    // a history mark is logged, or tried again on the next step when it failed.
    bool record_history(const std::string& path);
    bool add_listen_secs(const std::string& key, double secs);
    void take_store_replies();
    util::Sender<StoreDone> store_tx;
    Inbox<StoreDone> store_rx;
    // The windows' store writes (favourites, history removals, loudness) go the same way:
    // their state changes at once, the writer thread commits, and its report comes back here.
    util::Sender<StoreReply> store_reply_tx;
    Inbox<StoreReply> store_reply_rx;

    // ------------------------------------------------------------------ radio (radio_control.cpp)
    RadioState radio;
    // Start-up: the event channel and the runtime; the favourites store; the favourites list
    // and the search's first values. Exit: shut-down flag, the playing stream's queue
    // finished, directory requests abandoned.
    void radio_init();
    void radio_open_favorites();
    void radio_first_values();
    void radio_exit();
    // Work step: every waiting radio event, oldest first.
    void take_radio_events();
    void on_stream_event(radio::StreamEvent ev);
    void on_search_event(radio::SearchEvent ev);
    void on_countries_event(radio::CountriesEvent ev);
    void set_radio_status(size_t i, radio::RadioStatus s);
    // Adds (or finds) the station's entry and plays it.
    void play_radio(const radio::Station& s);
    // Opens a station entry's stream; the outcome arrives as a stream event.
    void start_radio_stream(size_t i);
    // A radio entry is opened again, any other loaded at the effective volume.
    void reopen(size_t i);
    void radio_rollback(const std::string& failed_name, bool relaunch);
    // Work step, after the drain: ends a stream that stays silent 5 s.
    void stream_watchdog();
    // Work step, after the playback step: a new file per title; true asks for a repaint.
    bool recorder_follow_up();
    bool recording() const;
    // The REC button.
    void rec_click();
    std::filesystem::path rec_folder() const;
    bool is_radio_fav(std::string_view uuid) const;
    // Changes the list and the star at once and queues the store's write; a write the store
    // refuses has the list read back from it.
    void toggle_fav(const radio::Station& s);
    // The favourites list and its id index, together.
    void set_favs(std::vector<radio::Station> favs);
    // Adds (or removes) one station in the list and its index.
    void apply_fav(const radio::Station& s, bool add);
    // The radio window's opening: reloads the favourites after a toggle.
    void reload_favs_if_dirty();
    // Queues a read of the favourites on the writer thread, after the writes queued before.
    void read_favs();
    void on_fav_written(const FavWritten& w);
    void on_favs_read(FavsRead r);
    // The playlist star of a radio entry (gives the entry a local id first when it has none).
    void star_entry(size_t i);
    void radio_search(bool more);
    void radio_ensure_countries();
    // The radio window (radio_window.cpp): tabs, favourites, search.
    void draw_radio();
    void show_radio_favs(const Palette& pal, const UiTexts& tx);
    void show_radio_search(const Palette& pal, const UiTexts& tx);
    // The uuid of the current entry's station, when it is one.
    std::optional<std::string> playing_uuid() const;

    // ------------------------------------------------------------------ normalisation (norm.cpp)
    std::optional<loudness::Loudness> track_loudness(size_t i) const;
    std::optional<float> resolve_gain(size_t i, const std::vector<uint8_t>* bytes) const;
    void ensure_norm_job(size_t i);
    void apply_current_norm();
    // Work step: every waiting measurement result.
    void take_norm_results();
    void on_norm_done(const NormDone& d);
    // Queues loudness for the library store (one transaction) on the writer thread; until it
    // is written, track_loudness answers from the queued values.
    void queue_loudness(std::vector<std::pair<std::string, loudness::Loudness>> items);
    void on_loudness_written(const LoudnessWritten& w);

    // ------------------------------------------------------------------ saved state (state.cpp)
    // A state file that exists but could not be read waits to be moved to playlist.json.bad
    // before the next save replaces it.
    bool state_set_aside = false;
    // Restore skipped files that were not found: the file as read is copied to
    // playlist.json.prev before the next save replaces it.
    bool state_keep_prev = false;

    // Rewrites playlist.json (atomically) from the object and the engine.
    void save_state();
    // Start-up: reads playlist.json and restores the playlist, the settings and the theme.
    void restore_state();
    void restore_from(const SavedState& s);
    // Start-up: loads the restored current entry paused at its saved position, silently.
    void resume_saved_position();
    SavedState saved_state() const;

    // ------------------------------------------------------------------ web server (web.cpp)
    // Starts the local web server on the playlist's files with the library store, and stops
    // desktop playback: the browser plays from then on. Failures go to the error stream.
    // Saves the state (twice on success). True when the server runs.
    bool start_websrv();
    // Drops the server handle: it stops serving; a stream in progress runs to its end.
    void stop_websrv();
    // Web-server mode: the main window shows only the web-server panel.
    bool web_mode() const { return web.websrv.has_value(); }
    std::optional<std::uint16_t> websrv_port() const;
    void show_websrv_panel();
    // The panel's link: the address in the desktop's browser; failures are ignored.
    void open_url(const std::string& url);

    // ------------------------------------------------------------------ themes (theme.cpp,
    // theme_window.cpp)
    ThemeState theme;
    // The style built by apply_theme; the shell hands it to every window while
    // style_pending is set, then clears the flag.
    ImGuiStyle style;
    bool style_pending = false;

    Palette palette() const { return resolve_palette(theme); }
    void apply_theme();
    std::string unique_theme_name(std::string_view base) const;
    void draw_theme();
    // The editor's actions; each applies the theme (but a rename) and saves.
    void theme_new();
    void theme_copy(size_t template_index);
    void theme_activate(const std::string& name);
    void theme_delete(const std::string& name);
    void theme_commit_rename(size_t i);

    // ------------------------------------------------------------------ library window
    // Rows and index (library_rows.cpp), drawing (library_window.cpp), selection and sending
    // (library_select.cpp), toolbar (library_toolbar.cpp), jobs (library_jobs.cpp).
    LibraryWindowState lib;
    // The change mark: the index and the status line's counts are built again, off the UI
    // thread.
    void lib_change_mark();
    // The index thread's body: lists the library, builds the index and counts its tracks,
    // sends them with `gen`.
    static void lib_browse_spawn_build(std::shared_ptr<library::Library> store, uint64_t gen,
                                       LibRowsKey view, util::Sender<BrowseBuilt> tx);
    void lib_start_build_if_due();
    void take_lib_index();            // work step
    LibRowsKey rows_key_now() const;  // the current view with the installed index
    const std::vector<ViewRow>& lib_view_rows();
    const std::vector<std::string>& lib_view_tracks();
    void clear_lib_nav();
    void draw_library();
    void draw_lib_toolbar(const UiTexts& tx, const Palette& pal);
    void draw_lib_status(const UiTexts& tx, const Palette& pal);
    void draw_lib_arbo(const UiTexts& tx, ImU32 text_color);
    void draw_lib_artist(const UiTexts& tx, ImU32 text_color);
    void draw_lib_view(const UiTexts& tx, ImU32 text_color, size_t empty_text);
    bool crumb(const char* text, bool highlighted, ImU32 color);
    void lib_view_header(const UiTexts& tx, const LibColumns& w);
    LibRowsOutcome draw_lib_rows(ImU32 text_color, const LibColumns& w,
                                 const std::vector<ViewRow>& rows);
    void lib_navigate(const NavTarget& target);
    void lib_back();
    void lib_apply_click(size_t index, const std::string& path,
                         const std::vector<std::string>& visible, bool ctrl, bool shift);
    void lib_select_all();
    void send_selected_to_player(const std::vector<std::string>& visible);
    void send_one_queued(const std::string& path);
    void push_lib_tracks(const std::vector<std::string>& paths);
    // (tracks, measured) as the last delivered listing counted them; none before the first.
    std::optional<std::pair<uint64_t, uint64_t>> lib_count() const;
    void lib_remove_selected();
    void lib_clear_gain_click();
    void lib_pick_folder();
    void take_picked_folder();
    // False when the store was busy (the caller may try again later).
    bool start_lib_scan();
    void stop_lib_scan();
    void start_folder_scan(const std::filesystem::path& folder);
    void start_lib_refresh();
    void start_lib_repair();
    // Work step, in this order.
    void take_lib_scan_results();
    void take_folder_scan_msgs();
    void take_refresh_msgs();
    void take_repair_msgs();

    // ------------------------------------------------------------------ history window
    // (history_window.cpp)
    HistoryWindowState hist;
    // The rows, rebuilt first when the history changed.
    const std::vector<HistRowView>& history_rows();
    void draw_history();
    void history_apply_click(size_t row, const std::string& path,
                             const std::vector<std::string>& all, bool toggle, bool range);
    // Takes every key press of the history window (before its body).
    void history_handle_keys(host::Window& w);
    void history_key(host::Key key);
    void history_go_to(size_t g);
    // Removes paths from the play history on the writer thread; their rows leave the window
    // at once. `how` names a single removal's gesture (empty for several).
    void history_forget(std::vector<std::string> paths, std::string how);
    void on_hist_forgotten(const HistForgotten& f);

    // ---- main window (main_window.cpp, display_panel.cpp, transport.cpp, playlist_view.cpp,
    //      keys.cpp, spectrum.cpp, dialogs.cpp)
    // Drawing step: the three panels of the main window, each timed into the statistics.
    void show_display_panel();
    void show_display();
    void show_transport_panel();
    // The transport row, and the volume row below it when with_volume.
    void show_transport(bool with_volume = true);
    void show_volume(float width);  // width 0: the style's default
    float eq_strip_width() const;
    // The equaliser strip, and the volume row beside its sliders when with_volume.
    void show_eq(bool with_volume = false);
    void show_native_center();
    // Chooses main_view.spectrum_shown and eq_length for a main window of this inner height.
    void fit_main_panels(float window_height);
    void header_click(size_t text);  // a playlist header button, by its text number
    void show_playlist();
    // Drawing step, after the transitions: the main-window shortcuts on the window's input.
    void handle_keys(host::Window& w);
    void volume_step(float step);
    // The transport row's |<, PLAY, and STOP or EJ (eject) buttons.
    void transport_previous();
    void transport_play();
    void transport_stop(bool eject);
    // Plans the spectrum's transform (UI thread; done on first use when not called).
    void plan_spectrum();
    void update_spectrum();
    // Cycles the band count and resizes the band lists.
    void next_band_count();
    // The entries under the playlist filter, built at most once per frame.
    const std::vector<size_t>& view_indices();
    static std::optional<size_t> view_pos(const std::vector<size_t>& view, size_t index);
    static std::optional<std::pair<size_t, size_t>> move_view_neighbor(
        const std::vector<size_t>& view, std::optional<size_t> selected, int direction);
    void set_playlist_filter(uint8_t f);
    // Opens the native multi-file picker on a worker thread; returns at once.
    void add_files();
    // Inverts a secondary window's open flag from a main-window button or key.
    void toggle_window(Win w, std::string_view name, std::string_view how);
    // The three info texts of the current entry (rebuilds the cache when needed).
    const DisplayTexts& display_texts();
    // ------------------------------------------------------------------ scene window
    // (scenes.cpp, scene_panels.cpp)
    // Drawing step, after the spectrum: the processor phases move every frame.
    void advance_scene_phases();
    // The scene window's function keys, scanned before the main-window keys take them.
    void copper_shortcuts(host::Window& w);
    // The whole content of the scene window.
    void draw_copper(host::Window& w);
    ImTextureID copper_tex(host::Window& w, uint32_t width, uint32_t height);
    void copper_gpu(ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, float energy, size_t kind);
    void copper_sines(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, float a,
                      float energy, float s);
    void copper_waves(ImDrawList* dl, const copper::Inset& in);
    bool* panel_flag(copper::Panel p);
    void q3_apply_preset(size_t i);
    void s2_apply_preset(size_t i);
    void l2_apply_preset(size_t i);
    void q3_save_preset();
    void s2_save_preset();
    void l2_save_preset();
    void s3_preset_buttons(const Palette& pal);
    void draw_q3_setup(const Palette& pal);
    void draw_s2_setup(const Palette& pal);
    void draw_s3_setup(const Palette& pal, float pw);
    void draw_l2_setup(const Palette& pal);
    void s3_scene_rows();
    void s3_sky_rows_a();
    void s3_sky_rows_b();
    void s3_jelly_rows();

  private:
    util::RowPool* scene_rows(uint32_t cols, uint32_t rows);
    void draw_copper_image(host::Window& w, ImDrawList* dl, ImVec2 at, ImVec2 size);
    void draw_vagues(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax);
    void draw_duveza(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax);
    void draw_checker(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax);
    void draw_credits(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax);
    void draw_gpu_scene(host::Window& w, ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, size_t kind,
                        float energy);
    pattern::Frame scene_frame(ImVec2 rmin, ImVec2 rmax, float time, float energy) const;
    void queue_gpu(ImDrawList* dl, ImVec2 rmin, ImVec2 rmax, size_t kind,
                   const pattern::Block& block);
    void draw_scene_setup(copper::Panel panel, ImVec2 rmin, ImVec2 rmax,
                          std::optional<ImVec2> pointer);
    void apply_preset(std::vector<float>& block, const PresetSlots& slots,
                      std::optional<size_t>& sel, size_t i, std::span<const Range> ranges);
    void store_preset(const std::vector<float>& block, PresetSlots& slots,
                      const std::optional<size_t>& sel);
    void preset_row(const Palette& pal, std::optional<size_t>& sel,
                    const std::function<void(size_t)>& apply, const std::function<void()>& store);
};

}  // namespace ui
