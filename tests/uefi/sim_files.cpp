// Simulated file systems, device-path text and LoadFile2 (see sim_files.h).
#include "sim_files.h"

#include <algorithm>
#include <cstring>

namespace sim {

struct FileHandle {
    EFI_FILE_PROTOCOL proto{};
    Volume *volume = nullptr;
    SimFile *file = nullptr;  // null for the root directory
    uint64_t position = 0;
    uint32_t reads = 0;
    bool open = true;
};

namespace {

std::vector<Volume *> g_volumes;
PathText *g_text = nullptr;
InitrdMedia *g_media = nullptr;

FileHandle *as_handle(EFI_FILE_PROTOCOL *self) {
    for (Volume *v : g_volumes)
        for (auto &h : v->handles)
            if (&h->proto == self) return h.get();
    return nullptr;
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL *self);
EFI_STATUS file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, uint64_t mode,
                     uint64_t attributes);
EFI_STATUS file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer);
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer);

FileHandle *new_handle(Volume *v, SimFile *f) {
    auto h = std::make_unique<FileHandle>();
    h->proto.Revision = 0x00010000;
    h->proto.Open = file_open;
    h->proto.Close = file_close;
    h->proto.Read = file_read;
    h->proto.GetInfo = file_get_info;
    h->volume = v;
    h->file = f;
    v->handles.push_back(std::move(h));
    return v->handles.back().get();
}

EFI_STATUS volume_open(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    EFI_STATUS st = protocol_call("OpenVolume");
    if (st != EFI_SUCCESS) return st;
    auto it = std::find_if(g_volumes.begin(), g_volumes.end(), [&](Volume *v) { return &v->proto == self; });
    if (it == g_volumes.end() || !root) return EFI_INVALID_PARAMETER;
    *root = &new_handle(*it, nullptr)->proto;
    return EFI_SUCCESS;
}

EFI_STATUS file_close(EFI_FILE_PROTOCOL *self) {
    protocol_call("Close");
    FileHandle *h = as_handle(self);
    if (!h || !h->open) {
        active().violations.push_back("Close of a file handle that is not open");
        return EFI_INVALID_PARAMETER;
    }
    h->open = false;
    return EFI_SUCCESS;
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, uint64_t mode,
                     uint64_t attributes) {
    EFI_STATUS st = protocol_call("Open");
    if (st != EFI_SUCCESS) return st;
    FileHandle *h = as_handle(self);
    if (!h || !h->open || h->file || !out || !name) return EFI_INVALID_PARAMETER;
    if (mode != EFI_FILE_MODE_READ || attributes != 0) return EFI_INVALID_PARAMETER;
    std::u16string n(name);
    h->volume->opened.push_back(n);
    n.erase(0, n.find_first_not_of(u'\\') == std::u16string::npos ? n.size() : n.find_first_not_of(u'\\'));
    auto it = h->volume->files.find(n);
    if (it == h->volume->files.end()) return EFI_NOT_FOUND;
    *out = &new_handle(h->volume, &it->second)->proto;
    return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
    EFI_STATUS st = protocol_call("Read");
    if (st != EFI_SUCCESS) return st;
    FileHandle *h = as_handle(self);
    if (!h || !h->open || !h->file || !size || (*size && !buffer)) return EFI_INVALID_PARAMETER;
    SimFile &f = *h->file;
    ++h->reads;
    uint64_t left = f.data.size() - std::min<uint64_t>(h->position, f.data.size());
    uint64_t n = std::min<uint64_t>(*size, left);
    if (f.chunk) n = std::min<uint64_t>(n, f.chunk);
    if (f.zero_read && h->reads >= f.zero_read) n = 0;
    if (n) memcpy(buffer, f.data.data() + h->position, n);
    h->position += n;
    *size = static_cast<UINTN>(n);
    return EFI_SUCCESS;
}

EFI_STATUS file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
    EFI_STATUS st = protocol_call("GetInfo");
    if (st != EFI_SUCCESS) return st;
    FileHandle *h = as_handle(self);
    if (!h || !h->open || !type || !size) return EFI_INVALID_PARAMETER;
    if (memcmp(type, &EFI_FILE_INFO_ID, sizeof *type) != 0) return EFI_UNSUPPORTED;
    std::u16string name = u"file";
    UINTN need = sizeof(EFI_FILE_INFO) + (name.size() + 1) * 2;
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO info{};
    info.Size = need;
    uint64_t bytes = h->file ? h->file->data.size() : 0;
    info.FileSize = h->file && h->file->reported_size ? *h->file->reported_size : bytes;
    info.PhysicalSize = (bytes + 511) & ~511ull;
    memset(buffer, 0xee, *size);
    memcpy(buffer, &info, sizeof info);
    memcpy(static_cast<uint8_t *>(buffer) + sizeof info, name.c_str(), (name.size() + 1) * 2);
    *size = need;
    return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *text_to_path(const CHAR16 *text) {
    if (protocol_call("ConvertTextToDevicePath") != EFI_SUCCESS || !g_text || !text) return nullptr;
    std::u16string t(text);
    g_text->converted.push_back(t);
    Bytes path;
    auto it = g_text->paths.find(t);
    if (it != g_text->paths.end()) {
        path = it->second;
    } else {
        path = file_path_node(t);
        Bytes e = end_node();
        path.insert(path.end(), e.begin(), e.end());
    }
    void *p = active().firmware_pool(static_cast<uint32_t>(path.size()));
    memcpy(p, path.data(), path.size());
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(p);
}

EFI_DEVICE_PATH_PROTOCOL *text_to_node(const CHAR16 *) { return nullptr; }

EFI_STATUS media_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                           UINTN *size, void *buffer) {
    EFI_STATUS st = protocol_call("LoadFile");
    if (st != EFI_SUCCESS) return st;
    InitrdMedia *m = g_media;
    if (!m || self != &m->proto || !size) return EFI_INVALID_PARAMETER;
    if (!path || path->Type != END_DEVICE_PATH_TYPE || boot_policy) ++m->bad_arguments;
    if (!buffer) {
        if (m->probe_status) {
            if (m->probe_size) *size = static_cast<UINTN>(*m->probe_size);
            return *m->probe_status;
        }
        *size = static_cast<UINTN>(m->probe_size ? *m->probe_size : m->data.size());
        return EFI_BUFFER_TOO_SMALL;
    }
    ++m->loads;
    if (m->load_status != EFI_SUCCESS) return m->load_status;
    uint64_t n = std::min<uint64_t>(*size, m->data.size());
    if (m->loaded_size) n = std::min<uint64_t>(n, *m->loaded_size);
    if (n) memcpy(buffer, m->data.data(), n);
    *size = static_cast<UINTN>(m->loaded_size ? *m->loaded_size : n);
    return EFI_SUCCESS;
}

}  // namespace

Bytes end_node() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

Bytes file_path_node(const std::u16string &text) {
    size_t len = 4 + (text.size() + 1) * 2;
    Bytes b = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(len), uint8_t(len >> 8)};
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text.c_str());
    b.insert(b.end(), p, p + (text.size() + 1) * 2);
    return b;
}

Bytes vendor_media_node(const EFI_GUID &guid) {
    Bytes b = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
    const uint8_t *g = reinterpret_cast<const uint8_t *>(&guid);
    b.insert(b.end(), g, g + 16);
    return b;
}

Bytes hardware_node(uint8_t id) {
    Bytes b = {0x01, 0x04, 20, 0};  // hardware, vendor-defined
    for (int i = 0; i < 16; ++i) b.push_back(uint8_t(id + i));
    return b;
}

Volume::Volume(Firmware &fw, EFI_HANDLE h, Bytes path) : handle(h ? h : fw.new_handle()), device_path(std::move(path)) {
    proto.Revision = 0x00010000;
    proto.OpenVolume = volume_open;
    fw.install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &proto);
    if (!device_path.empty()) fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.data());
    g_volumes.push_back(this);
}

Volume::~Volume() { g_volumes.erase(std::find(g_volumes.begin(), g_volumes.end(), this)); }

int Volume::open_handles() const {
    int n = 0;
    for (auto &h : handles) n += h->open;
    return n;
}

PathText::PathText(Firmware &fw) : handle(fw.new_handle()) {
    proto.ConvertTextToDeviceNode = text_to_node;
    proto.ConvertTextToDevicePath = text_to_path;
    fw.install_protocol(handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &proto);
    g_text = this;
}

PathText::~PathText() { g_text = nullptr; }

InitrdMedia::InitrdMedia(Firmware &fw, Bytes bytes) : handle(fw.new_handle()), data(std::move(bytes)) {
    proto.LoadFile = media_load_file;
    device_path = vendor_media_node(KOVRA_EFI_INITRD_MEDIA_GUID);
    Bytes e = end_node();
    device_path.insert(device_path.end(), e.begin(), e.end());
    fw.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &proto);
    fw.install_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path.data());
    g_media = this;
}

InitrdMedia::~InitrdMedia() { g_media = nullptr; }

}  // namespace sim
