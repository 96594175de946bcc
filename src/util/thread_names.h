#pragma once
// The name of every kind of thread the program starts, one name per kind. Linux keeps the
// first 15 bytes of a name; the names stay distinct at that length. Two names come without
// the "kavri-" prefix because that is what they are called everywhere else ("src-drain",
// "adts-feeder").

#include <array>
#include <string_view>

namespace util::thread_name {

// Playback engine.
inline constexpr std::string_view kCoreDriver = "kavri-core-driver";
inline constexpr std::string_view kOutput = "kavri-out";
inline constexpr std::string_view kOutputRetry = "kavri-out-retry";
inline constexpr std::string_view kPulse = "kavri-pulse";
inline constexpr std::string_view kDecode = "kavri-decode";
inline constexpr std::string_view kSourceDrain = "src-drain";
inline constexpr std::string_view kWavWriter = "kavri-wav";
inline constexpr std::string_view kVbanTx = "kavri-vban-tx";
// Radio.
inline constexpr std::string_view kTuneIn = "kavri-tune-in";
inline constexpr std::string_view kRadioDownload = "kavri-radio-dl";
inline constexpr std::string_view kRadioDecode = "kavri-prefetch";
inline constexpr std::string_view kAdtsFeeder = "adts-feeder";
inline constexpr std::string_view kDirectory = "kavri-directory";
// Library.
inline constexpr std::string_view kNormPool = "kavri-norm";
inline constexpr std::string_view kTagPool = "kavri-tags";
inline constexpr std::string_view kLibScanPool = "kavri-libscan";
inline constexpr std::string_view kFolderScan = "kavri-lib-scan";
inline constexpr std::string_view kFolderScanTags = "kavri-scan-tags";
inline constexpr std::string_view kRefresh = "kavri-lib-fresh";
inline constexpr std::string_view kRepair = "kavri-lib-fix";
inline constexpr std::string_view kIndexBuild = "kavri-lib-index";
inline constexpr std::string_view kIndexList = "kavri-lib-list";
inline constexpr std::string_view kIndexFree = "kavri-lib-free";
// Shell.
inline constexpr std::string_view kPreload = "kavri-preload";
inline constexpr std::string_view kAddFiles = "kavri-add-files";
inline constexpr std::string_view kPickFolder = "kavri-pick-dir";
inline constexpr std::string_view kFileWriter = "kavri-writer";
inline constexpr std::string_view kSignals = "kavri-signals";
inline constexpr std::string_view kSceneRows = "kavri-scene-row";
// Web server.
inline constexpr std::string_view kWebServer = "kavri-websrv";
inline constexpr std::string_view kWebRequests = "kavri-web";
inline constexpr std::string_view kWebStream = "kavri-stream";

inline constexpr std::array kAll{
    kCoreDriver,  kOutput,     kOutputRetry, kPulse,         kDecode,      kSourceDrain,
    kWavWriter,   kVbanTx,     kTuneIn,      kRadioDownload, kRadioDecode, kAdtsFeeder,
    kDirectory,   kNormPool,   kTagPool,     kLibScanPool,   kFolderScan,  kFolderScanTags,
    kRefresh,     kRepair,     kIndexBuild,  kIndexList,     kIndexFree,   kPreload,
    kAddFiles,    kPickFolder, kFileWriter,  kSignals,       kSceneRows,   kWebServer,
    kWebRequests, kWebStream};

}  // namespace util::thread_name
