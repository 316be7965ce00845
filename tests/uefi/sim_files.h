// Simulated file systems, device-path text conversion and the LoadFile2
// initrd for the stub's host tests.
//
//   sim::Volume vol(fw, handle)  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL on handle (a
//                          new one when null), with vol.device_path installed
//                          as its EFI_DEVICE_PATH_PROTOCOL when not empty.
//   vol.files[u"boot\\x.img"] = {bytes}
//                          names without the leading '\'; Open strips leading
//                          '\' and looks the rest up exactly. Per file:
//                          reported_size (GetInfo's FileSize, when set),
//                          chunk (most bytes one Read delivers), zero_read
//                          (the n-th Read of it delivers 0 bytes, success).
//   vol.opened             every name Open received; vol.open_handles()
//                          what is open now (tests expect 0 afterwards).
//   sim::PathText text(fw) EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL: text.paths[t]
//                          is the path t converts to; other texts become a
//                          File Path node of the text. Every result is a
//                          pool block of the firmware (fw.firmware_pool): the
//                          stub must free it. text.converted lists the texts.
//   sim::InitrdMedia lf2(fw, bytes)
//                          EFI_LOAD_FILE2_PROTOCOL on a handle whose device
//                          path is the initrd vendor media path. probe_status
//                          / probe_size override the size probe's answer;
//                          load_status fails the load; loaded_size (when set)
//                          is the size the load reports.
// Members call sim::protocol_call ("OpenVolume", "Open", "Close", "Read",
// "GetInfo", "ConvertTextToDevicePath", "LoadFile"): fw.fail_protocol
// injects faults (Close closes all the same; a failed conversion gives null).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_firmware.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

Bytes end_node();
Bytes file_path_node(const std::u16string &text);
Bytes vendor_media_node(const EFI_GUID &guid);
Bytes hardware_node(uint8_t id);  // a vendor hardware node standing for a disk

struct SimFile {
    Bytes data;
    std::optional<uint64_t> reported_size{};
    uint32_t chunk = 0;
    uint32_t zero_read = 0;
};

struct FileHandle;

class Volume {
  public:
    Volume(Firmware &fw, EFI_HANDLE handle = nullptr, Bytes device_path = {});
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto{};
    EFI_HANDLE handle;
    Bytes device_path;
    std::map<std::u16string, SimFile> files;
    std::vector<std::u16string> opened;
    std::vector<std::unique_ptr<FileHandle>> handles;
    int open_handles() const;
};

class PathText {
  public:
    explicit PathText(Firmware &fw);
    ~PathText();
    PathText(const PathText &) = delete;
    PathText &operator=(const PathText &) = delete;

    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL proto{};
    EFI_HANDLE handle;
    std::map<std::u16string, Bytes> paths;
    std::vector<std::u16string> converted;
};

class InitrdMedia {
  public:
    InitrdMedia(Firmware &fw, Bytes data);
    ~InitrdMedia();
    InitrdMedia(const InitrdMedia &) = delete;
    InitrdMedia &operator=(const InitrdMedia &) = delete;

    EFI_LOAD_FILE2_PROTOCOL proto{};
    EFI_HANDLE handle;
    Bytes device_path;
    Bytes data;
    std::optional<EFI_STATUS> probe_status;
    std::optional<uint64_t> probe_size;
    EFI_STATUS load_status = EFI_SUCCESS;
    std::optional<uint64_t> loaded_size;
    uint32_t loads = 0;           // calls with a buffer
    uint32_t bad_arguments = 0;   // a path that is not the end node, or boot policy set
};

}  // namespace sim
