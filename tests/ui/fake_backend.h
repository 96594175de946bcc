/*
 * Answers the audio engine interface from plain public fields: a test sets fields, drives the code
 * that uses the engine, then reads the fields and the texts in calls. No sound is decoded and no
 * clock runs, so the position stays where a load, seek, stop, finished crossfade or the test
 * itself put it. An accepted load replaces the main entry at once; a crossfade keeps its own
 * entry, volume and gain beside it until it is finished or cancelled. Texts are recorded before a
 * refusal is looked up, so failed attempts show in calls as well.
 */
#pragma once
// A scripted engine for controller tests: keeps the state flags the real one keeps, records
// every call that changes something as a short text, and fails loads on request.

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend.h"
#include "vban.h"

namespace test {

class FakeBackend : public backend::AudioBackend {
  public:
    // ---- script
    int eq_all_sets = 0;                    // eq_set_all calls since clear()
    // Bands past the end are listed too, although they change no gain.
    std::vector<std::size_t> eq_bands_set;  // the band of each eq_set_gain since clear()
    // Matched against the exact text the caller passes. A name stays refused until the test erases
    // it.
    std::set<std::string> refuse;           // load / xfade_start of these names fail
    // One-shot: the tick() that reports the end resets it. With no track, or after a stop, it
    // stays pending.
    bool end_now = false;                   // next tick() reports the end of the main chain
    // Starting a crossfade resets this, so set it after the start.
    bool xfade_empty = false;               // the incoming chain has nothing left
    // Shared by duration() and xfade_duration(); nullopt plays an entry of unknown length.
    std::optional<backend::Duration> length = std::chrono::seconds(180);

    // ---- observed
    std::vector<std::string> calls;
    std::string loaded;    // name of the main chain's entry
    std::string incoming;  // name of the crossfade's incoming entry
    float volume = 1.0f, gain = 1.0f, xvolume = 0.0f, xgain = 1.0f;
    bool has = false, paused = false, stopped = false, xfade = false;
    backend::Duration pos{0};
    // Its size is the band count the engine reports.
    std::vector<float> eq{0, 0, 0, 0, 0, 0};
    bool eq_on = true;

    // Forgets what was recorded but keeps the playback state and the script, so a test can clear
    // between its setup and the step it checks.
    void clear() {
        calls.clear();
        eq_all_sets = 0;
        eq_bands_set.clear();
    }
    double pos_secs() const { return std::chrono::duration<double>(pos).count(); }

    util::Status load(std::string_view path, std::vector<std::uint8_t>) override {
        calls.push_back(fmt::format("load {}", path));
        // A refusal returns before any field changes: the old entry, its position and a running
        // crossfade stay as they were.
        if (refuse.count(std::string(path))) return util::err("format inconnu");
        // The crossfade ends here without an "xfade_cancel" text.
        xfade = false;
        loaded = path;
        // A loaded entry counts as playing at once, with no play() needed.
        has = true, paused = false, stopped = false, stream = false;
        pos = {};
        return {};
    }
    // A file played from disk: recorded as "load_file NAME (SIZE)".
    util::Status load_file(std::string_view path, util::OpenFile file) override {
        calls.push_back(fmt::format("load_file {} ({})", path, file.size));
        if (refuse.count(std::string(path))) return util::err("format inconnu");
        xfade = false;
        loaded = path;
        has = true, paused = false, stopped = false, stream = false;
        pos = {};
        return {};
    }
    util::Status load_source(std::string_view name, audio::SourcePtr,
                             backend::SharedTitle) override {
        calls.push_back(fmt::format("load_source {}", name));
        if (refuse.count(std::string(name))) return util::err("source refusée");
        xfade = false;
        loaded = name;
        // The stream flag lasts until a load from memory or from a file is accepted; stop and
        // eject leave it set.
        has = true, paused = false, stopped = false, stream = true;
        pos = {};
        return {};
    }
    std::optional<std::string> icy_title() override { return icy; }
    bool is_stream() override { return stream; }
    std::uint64_t stream_silent_secs() override { return silent; }
    // Stream state the radio tests script.
    bool stream = false;
    std::optional<std::string> icy;
    std::uint64_t silent = 0;

    void play() override {
        calls.push_back("play");
        // Play does not revive a stopped entry: it is recorded, but the entry has to be loaded
        // again.
        if (has && !stopped) paused = false;
    }
    void pause() override {
        calls.push_back("pause");
        if (has && !stopped) paused = true;
    }
    void stop() override {
        calls.push_back("stop");
        xfade = false;
        paused = false;
        // The entry stays loaded: has_track() keeps its answer while is_empty() turns true.
        stopped = true;
        pos = {};
    }
    void eject() override {
        calls.push_back("eject");
        xfade = false;
        has = paused = stopped = false;
        loaded.clear();
        gain = 1.0f;
    }
    void seek(backend::Duration p) override {
        calls.push_back(fmt::format("seek {:.1f}", std::chrono::duration<double>(p).count()));
        // Not clamped to length; a seek while stopped or without a track is recorded but moves
        // nothing.
        if (has && !stopped) pos = p;
    }
    void set_volume(float v) override { volume = v; }
    void set_track_gain(float g) override { gain = g; }
    void xfade_set_gain(float g) override {
        // Outside a crossfade the gain is dropped, and xgain keeps its last value.
        if (xfade) xgain = g;
    }
    util::Status xfade_start(std::string_view path, std::vector<std::uint8_t>) override {
        calls.push_back(fmt::format("xfade_start {}", path));
        if (refuse.count(std::string(path))) return util::err("format inconnu");
        xfade = true;
        incoming = path;
        // The incoming entry starts silent; the caller raises it through xfade_set_volume. The
        // main entry's fields are untouched until xfade_finish.
        xvolume = 0.0f;
        xgain = 1.0f;
        xfade_empty = false;
        return {};
    }
    util::Status xfade_start_file(std::string_view path, util::OpenFile file) override {
        calls.push_back(fmt::format("xfade_start_file {} ({})", path, file.size));
        if (refuse.count(std::string(path))) return util::err("format inconnu");
        xfade = true;
        incoming = path;
        xvolume = 0.0f;
        xgain = 1.0f;
        xfade_empty = false;
        return {};
    }
    void xfade_set_volume(float v) override { xvolume = v; }
    void xfade_finish() override {
        calls.push_back("xfade_finish");
        // Without a crossfade the call leaves its text and nothing else.
        if (!xfade) return;
        xfade = false;
        loaded = incoming;
        // The incoming entry brings its own track gain; the master volume stays as set.
        gain = xgain;
        has = true, paused = false, stopped = false;
        pos = {};
    }
    void xfade_cancel() override {
        // Recorded when there was a crossfade to drop, so a needless cancel leaves no trace,
        // unlike a needless finish.
        if (xfade) calls.push_back("xfade_cancel");
        xfade = false;
    }
    bool xfade_active() override { return xfade; }
    // No crossfade counts as an empty one.
    bool xfade_is_empty() override { return !xfade || xfade_empty; }
    std::optional<backend::Duration> xfade_duration() override { return length; }

    std::size_t eq_band_count() override { return eq.size(); }
    std::optional<float> eq_band_freq(std::size_t) override { return std::nullopt; }
    void eq_gains_into(std::vector<float>& out) override { out.assign(eq.begin(), eq.end()); }
    void eq_set_all(std::span<const float> g) override {
        ++eq_all_sets;
        // Copies the part both sides have: three gains change bands 0 to 2 and keep 3 to 5, while
        // eight gains fill the six bands and lose the last two.
        for (size_t k = 0; k < eq.size() && k < g.size(); ++k)
            eq[k] = g[k];
    }
    void eq_set_gain(std::size_t band, float g) override {
        eq_bands_set.push_back(band);
        if (band < eq.size()) eq[band] = g;
    }
    bool eq_enabled() override { return eq_on; }
    void eq_set_enabled(bool on) override { eq_on = on; }

    bool has_track() override { return has; }
    bool is_paused() override { return paused; }
    bool is_stopped() override { return stopped; }
    bool is_empty() override { return !has || stopped; }

    // Output and capture state the routing tests script.
    bool vban = false;
    std::string refuse_output;  // set_output fails with this text when not empty
    bool source_on = false, source_gone = false;
    std::string refuse_source;  // set_source with a device fails with this text

    bool is_vban() override { return vban; }
    std::optional<std::string> local_out_name() override { return std::nullopt; }
    bool set_vban_rate(std::uint32_t) override { return vban; }
    bool set_vban_volume(float v) override {
        calls.push_back(fmt::format("set_vban_volume {:.2f}", v));
        return vban;
    }
    util::Status set_output(const vban::VbanConfig* cfg, std::optional<std::string> dev) override {
        const std::string local = "local=" + dev.value_or("défaut");
        if (cfg) {
            std::string list;
            // Joins the targets in their given order: texts a and b are recorded as [a, b].
            for (const auto& t : cfg->targets)
                list += (list.empty() ? "" : ", ") + t.text;
            calls.push_back(fmt::format("set_output vban [{}] « {} » {} {}", list, cfg->stream_name,
                                        cfg->sample_rate, local));
        } else {
            calls.push_back("set_output " + local);
        }
        // A refused switch is already in calls, and vban keeps the previous output.
        if (!refuse_output.empty()) return util::err(refuse_output);
        vban = cfg != nullptr;
        return {};
    }
    util::Status set_source(std::optional<std::string> dev, bool loopback, float vol,
                            std::optional<std::string> dest) override {
        calls.push_back(fmt::format("set_source {} {} {:.2f} {}", dev.value_or("none"), loopback,
                                    vol, dest.value_or("none")));
        // Without a device the source is turned off. This succeeds even when refuse_source is set,
        // and it clears source_gone.
        if (!dev) {
            source_on = source_gone = false;
            return {};
        }
        if (!refuse_source.empty()) return util::err(refuse_source);
        source_on = true;
        return {};
    }
    bool set_source_volume(float) override { return source_on; }
    bool source_audible() override { return source_on; }
    bool source_active() override { return source_on; }
    // A source that is off is not dead, whatever source_gone says.
    bool source_dead() override { return source_on && source_gone; }
    std::optional<backend::SourceDesc> source_desc() override { return std::nullopt; }
    std::shared_ptr<recorder::WavRec> wav;  // none unless a test gives one
    std::shared_ptr<recorder::WavRec> wav_rec() override { return wav; }

    backend::Duration position() override { return pos; }
    std::optional<backend::Duration> duration() override { return has ? length : std::nullopt; }
    std::vector<float> window(std::size_t n) override { return std::vector<float>(n); }
    void window_into(std::size_t n, std::vector<float>& out) override { out.assign(n, 0.0f); }
    std::uint64_t produced() override { return 0; }
    // Hands back the caller's own counter with no frames, so a reader makes no progress and sees
    // no error.
    backend::DrainedFrames drain_frames(std::uint64_t c) override { return {{}, c, false}; }
    backend::Drain drain_frames_into(std::uint64_t c, std::vector<float>&) override {
        return {c, false};
    }
    std::uint16_t channels() override { return 2; }
    std::uint32_t rate() override { return 48000; }
    bool tick() override {
        // The end is reported once, and the entry is left stopped rather than ejected.
        if (!end_now || !has || stopped) return false;
        end_now = false;
        stopped = true;
        return true;
    }
};

}  // namespace test
