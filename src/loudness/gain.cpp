// The normalisation gain rules: ReplayGain tags as they are, otherwise the measured loudness
// brought to the target and capped so the true peak stays at or below −1 dBTP.

#include <algorithm>
#include <cmath>

#include "loudness.h"

namespace loudness {

namespace {
// A measured gain is worked out in decibels as target minus loudness, limited by capped_db, and
// only then made linear. entry_gain picks the route: a tag goes straight to db_to_gain with no
// cap, album mode runs through album_gain_of and album_gain, and track mode uses track_gain. No
// state is shared, and an empty optional is passed up when there is nothing to work from.
constexpr double kHeadroomDb = -1.0;

// The highest peak, skipping values that are not numbers; 0 when none.
double max_peak(std::span<const double> peaks) {
    double m = 0;
    bool any = false;
    for (double p : peaks) {
        if (std::isnan(p)) continue;
        m = any ? std::max(m, p) : p;
        any = true;
    }
    return any ? m : 0.0;
}

double capped_db(double gain_db, double peak) {
    // A peak of 0 or not a number leaves the gain uncapped, since it has no usable logarithm. A
    // peak of 0.5 allows at most 6.02 − 1 = 5.02 dB, a peak of 1.0 at most −1 dB.
    if (peak > 0) gain_db = std::min(gain_db, -20.0 * std::log10(peak) + kHeadroomDb);
    return gain_db;
}
}  // namespace

float db_to_gain(float db) {
    return std::pow(10.0f, db / 20.0f);
}

float track_gain(const Loudness& l, double target_lufs) {
    double db = capped_db(target_lufs - l.integrated, l.true_peak);
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

std::optional<double> album_loudness(std::span<const double> integrated) {
    if (integrated.empty()) return std::nullopt;
    double sum = 0;
    // Energies are averaged, not decibels, and each track counts equally whatever its length: −10
    // and −20 give (0.1 + 0.01) / 2 = 0.055, about −12.6 rather than −15.
    for (double l : integrated)
        sum += std::pow(10.0, l / 10.0);
    double energy = sum / static_cast<double>(integrated.size());
    // The negated test also catches a sum that is not a number.
    if (!(energy > 0)) return std::nullopt;
    return 10.0 * std::log10(energy);
}

std::optional<double> album_gain(std::span<const double> integrated,
                                 std::span<const double> true_peaks, double target_lufs) {
    auto l = album_loudness(integrated);
    if (!l) return std::nullopt;
    double db = capped_db(target_lufs - *l, max_peak(true_peaks));
    return std::pow(10.0, db / 20.0);
}

std::optional<float> album_gain_of(std::span<const Loudness> members, double target_lufs) {
    std::vector<double> li, tp;
    li.reserve(members.size());
    tp.reserve(members.size());
    for (const auto& m : members) {
        li.push_back(m.integrated);
        tp.push_back(m.true_peak);
    }
    auto g = album_gain(li, tp, target_lufs);
    if (!g) return std::nullopt;
    return static_cast<float>(*g);
}

std::optional<float> entry_gain(NormMode mode, std::optional<float> rg_track,
                                std::optional<float> rg_album, bool has_album,
                                std::span<const std::optional<Loudness>> stored,
                                double target_lufs) {
    // The other mode's tag is never a fallback; without the matching tag the stored loudness
    // decides.
    auto tag = mode == NormMode::Album ? rg_album : rg_track;
    if (tag) return db_to_gain(*tag);
    if (mode == NormMode::Album) {
        if (!has_album || stored.empty()) return std::nullopt;
        std::vector<Loudness> members;
        members.reserve(stored.size());
        for (const auto& s : stored) {
            // One unmeasured member voids the album gain, so no average is taken over part of an
            // album.
            if (!s) return std::nullopt;
            members.push_back(*s);
        }
        return album_gain_of(members, target_lufs);
    }
    if (stored.empty() || !stored.front()) return std::nullopt;
    return track_gain(*stored.front(), target_lufs);
}

}  // namespace loudness
