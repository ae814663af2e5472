// The loopback capture facility on Windows: WASAPI shared-mode capture, in loopback mode for
// output devices. Not built or run on the Linux machines; kept small and defensive.
#ifdef _WIN32

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propsys.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/loopback.h"

namespace ritmora::audio {

namespace {

// Defined here rather than taken from ksmedia.h and functiondiscoverykeys_devpkey.h, whose
// definitions need INITGUID or extra import libraries.
const GUID FLOAT_SUBFORMAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const PROPERTYKEY FRIENDLY_NAME_KEY = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                       14};

// The duration is in units of 100 ns. It is also roughly how long a reader may stay away before
// captured audio is lost.
constexpr REFERENCE_TIME BUFFER_DURATION_100NS = 2'000'000;  // 200 ms shared-mode buffer
constexpr DWORD POLL_MS = 2;                                 // wait between empty polls
// An idle output device delivers no loopback packets at all; after this much time beyond a
// block's own duration with nothing, the block is completed with silence.
constexpr double IDLE_GRACE_S = 0.05;

// Owns one COM reference and releases it on destruction. It can be moved but not copied, so a
// reference is not released twice.
template <typename T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // For calls that return an interface through a pointer. The old reference is released first,
    // as the call overwrites the pointer.
    T** put() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

std::string utf8(const wchar_t* w) {
    if (!w) return {};
    // The length -1 makes the count include the terminating zero: "abc" gives n = 4 and a string
    // of 3. A result of 1 is an empty text and 0 a failure; both return an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string s(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// The reverse of utf8(), with the same count; open() uses it to turn an endpoint's id back into
// the form GetDevice takes.
std::wstring wide(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring w(static_cast<size_t>(n - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
}

// True means failure, so callers can write `if (failed(...)) return`. The text names the step and
// the code, for example "Opening the endpoint failed (HRESULT 0x80070005)".
bool failed(HRESULT hr, const char* what, LoopbackError* err) {
    if (SUCCEEDED(hr)) return false;
    if (err) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s failed (HRESULT 0x%08lX)", what, static_cast<unsigned long>(hr));
        *err = {"OSError", buf};
    }
    return true;
}

bool enumerator(Com<IMMDeviceEnumerator>& e, LoopbackError* err) {
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(e.put()));
    return !failed(hr, "Creating the audio device enumerator", err);
}

// Reads the channel count of the shared-mode mix format, or 0 when the device does not give one.
// Listing keeps such an endpoint, and open() asks again.
int mix_channels(IMMDevice* dev) {
    Com<IAudioClient> client;
    if (FAILED(dev->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.put()))))
        return 0;
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(client->GetMixFormat(&mix)) || !mix) return 0;
    int ch = mix->nChannels;
    // GetMixFormat allocates the structure and leaves freeing it to the caller.
    CoTaskMemFree(mix);
    return ch;
}

std::string friendly_name(IMMDevice* dev) {
    Com<IPropertyStore> props;
    if (FAILED(dev->OpenPropertyStore(STGM_READ, props.put()))) return {};
    PROPVARIANT v;
    PropVariantInit(&v);
    std::string name;
    // The value is read as a string only if its type says so; otherwise the name stays empty.
    // PropVariantClear frees whatever GetValue stored.
    if (SUCCEEDED(props->GetValue(FRIENDLY_NAME_KEY, &v)) && v.vt == VT_LPWSTR) name = utf8(v.pwszVal);
    PropVariantClear(&v);
    return name;
}

// Active endpoints of one data flow; `loopback` marks them as loopback endpoints.
std::vector<LoopbackEndpoint> endpoints(EDataFlow flow, bool loopback, LoopbackError* err) {
    std::vector<LoopbackEndpoint> out;
    Com<IMMDeviceEnumerator> e;
    if (!enumerator(e, err)) return out;
    Com<IMMDeviceCollection> devices;
    if (failed(e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, devices.put()), "Listing audio endpoints", err))
        return out;
    // Stays 0 if GetCount fails, which gives an empty list.
    UINT n = 0;
    devices->GetCount(&n);
    for (UINT i = 0; i < n; ++i) {
        Com<IMMDevice> dev;
        // A device that cannot be fetched or has no id is left out, and the others are still
        // listed.
        if (FAILED(devices->Item(i, dev.put()))) continue;
        LPWSTR id = nullptr;
        if (FAILED(dev->GetId(&id))) continue;
        LoopbackEndpoint ep;
        ep.id = utf8(id);
        CoTaskMemFree(id);
        ep.name = friendly_name(dev.get());
        ep.is_loopback = loopback;
        ep.channels = mix_channels(dev.get());
        out.push_back(std::move(ep));
    }
    return out;
}

// Turns WASAPI's packets into reads of exactly the frames asked for. What a read does not need of
// its last packet goes to pending_, and the next read starts with it. The client must already be
// started when it is handed over.
class WasapiRecorder final : public LoopbackRecorder {
public:
    WasapiRecorder(Com<IAudioClient> client, Com<IAudioCaptureClient> capture, int channels, int rate,
                   UINT32 buffer_frames)
        : client_(std::move(client)),
          capture_(std::move(capture)),
          channels_(channels),
          rate_(rate),
          pending_(static_cast<size_t>(buffer_frames) * static_cast<size_t>(channels)) {}
    // Stops the capture before the members release their interfaces.
    ~WasapiRecorder() override { client_->Stop(); }

    int channels() const override { return channels_; }

    bool read(float* out, unsigned long frames, LoopbackError* err) override {
        const size_t ch = static_cast<size_t>(channels_);
        // Leftover frames come first to keep the audio in order. If the read still needs more
        // after this, pending_ is empty, so the loop may overwrite it.
        unsigned long got = take_pending(out, frames);
        // For 4800 frames at 48000 Hz this is (0.1 + 0.05) x 1000 + 1 = 151 ms.
        const ULONGLONG limit_ms =
            static_cast<ULONGLONG>((static_cast<double>(frames) / rate_ + IDLE_GRACE_S) * 1000.0) + 1;
        // Restarted after each packet, so the limit measures the silence since the last data and
        // not the whole read.
        ULONGLONG last_data = GetTickCount64();
        while (got < frames) {
            UINT32 packet = 0;
            if (failed(capture_->GetNextPacketSize(&packet), "Reading the loopback stream", err)) return false;
            if (packet == 0) {
                // The frames already received stay, and zeros fill the rest. An idle device thus
                // gives a full block and no error.
                if (GetTickCount64() - last_data > limit_ms) {  // the device plays nothing
                    std::fill(out + got * ch, out + frames * ch, 0.0f);
                    return true;
                }
                Sleep(POLL_MS);
                continue;
            }
            BYTE* data = nullptr;
            UINT32 n = 0;
            DWORD flags = 0;
            if (failed(capture_->GetBuffer(&data, &n, &flags, nullptr, nullptr), "Reading the loopback stream", err))
                return false;
            const float* src = reinterpret_cast<const float*>(data);
            // With this flag set the packet's bytes are not to be used, so zeros are written in
            // their place.
            const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
            // With 100 frames still needed and a packet of 480, 100 are used and 380 go to
            // pending_.
            UINT32 use = std::min<UINT32>(n, static_cast<UINT32>(frames - got));
            if (silent)
                std::fill(out + got * ch, out + (got + use) * ch, 0.0f);
            else
                std::memcpy(out + got * ch, src, use * ch * sizeof(float));
            got += use;
            // Keep the rest of the packet for the next read.
            UINT32 rest = std::min<UINT32>(n - use, static_cast<UINT32>(pending_.size() / ch));
            if (silent)
                std::fill(pending_.begin(), pending_.begin() + rest * ch, 0.0f);
            else
                std::memcpy(pending_.data(), src + use * ch, rest * ch * sizeof(float));
            pending_frames_ = rest;
            pending_pos_ = 0;
            // `data` is valid until this call, so both copies come before it. All n frames are
            // returned at once, since the unused ones are now in pending_.
            capture_->ReleaseBuffer(n);
            last_data = GetTickCount64();
        }
        return true;
    }

private:
    // Copies at most `frames` leftover frames and returns how many. Both counters go back to 0
    // once the last one is used.
    unsigned long take_pending(float* out, unsigned long frames) {
        const size_t ch = static_cast<size_t>(channels_);
        unsigned long use = std::min<unsigned long>(frames, pending_frames_ - pending_pos_);
        std::memcpy(out, pending_.data() + pending_pos_ * ch, use * ch * sizeof(float));
        pending_pos_ += use;
        if (pending_pos_ == pending_frames_) pending_pos_ = pending_frames_ = 0;
        return use;
    }

    Com<IAudioClient> client_;
    Com<IAudioCaptureClient> capture_;
    int channels_;
    int rate_;
    // Sized for the whole capture buffer, so that the rest of a packet fits: 9600 frames of 2
    // channels need 19200 floats.
    std::vector<float> pending_;  // frames of the last packet not yet handed out
    unsigned long pending_frames_ = 0;
    unsigned long pending_pos_ = 0;
};

// Lists and opens endpoints through COM, so thread_init() must have succeeded on the calling
// thread. Recorders have to be destroyed before thread_exit(), because they hold COM interfaces.
class WasapiLoopback final : public LoopbackFacility {
public:
    bool thread_init(LoopbackError* err) override {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (hr == RPC_E_CHANGED_MODE) return true;  // COM is up in another mode; usable, not ours to end
        if (failed(hr, "CoInitializeEx", err)) return false;
        // CoInitializeEx also succeeds when COM was already up in the same mode, and that call
        // needs its own CoUninitialize too.
        com_initialised_ = true;
        return true;
    }
    void thread_exit() override {
        if (com_initialised_) CoUninitialize();
        com_initialised_ = false;
    }

    // Real inputs come first, then the active outputs marked as loopback. If one of the two
    // listings fails, the other's endpoints are still returned and *err is filled.
    std::vector<LoopbackEndpoint> capture_endpoints(LoopbackError* err) override {
        std::vector<LoopbackEndpoint> out = endpoints(eCapture, false, err);
        std::vector<LoopbackEndpoint> lb = endpoints(eRender, true, err);
        out.insert(out.end(), lb.begin(), lb.end());
        return out;
    }
    std::vector<LoopbackEndpoint> output_endpoints(LoopbackError* err) override {
        return endpoints(eRender, false, err);
    }

    std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& ep, int rate, LoopbackError* err) override {
        Com<IMMDeviceEnumerator> e;
        if (!enumerator(e, err)) return nullptr;
        Com<IMMDevice> dev;
        std::wstring id = wide(ep.id);
        if (failed(e->GetDevice(id.c_str(), dev.put()), "Finding the endpoint", err)) return nullptr;
        Com<IAudioClient> client;
        if (failed(dev->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.put())),
                   "Activating the audio client", err))
            return nullptr;
        // The count from the listing is preferred; 0 there means it could not be read, so the
        // device is asked once more.
        int channels = ep.channels > 0 ? ep.channels : mix_channels(dev.get());
        if (channels <= 0) {
            if (err) *err = {"RuntimeError", "The endpoint reports no channels"};
            return nullptr;
        }
        // Interleaved 32-bit float at the caller's rate. Stereo at 48000 Hz gives a frame of 8
        // bytes and 384000 bytes per second.
        WAVEFORMATEXTENSIBLE fmt{};
        fmt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        fmt.Format.nChannels = static_cast<WORD>(channels);
        fmt.Format.nSamplesPerSec = static_cast<DWORD>(rate);
        fmt.Format.wBitsPerSample = 32;
        fmt.Format.nBlockAlign = static_cast<WORD>(channels * 4);
        fmt.Format.nAvgBytesPerSec = fmt.Format.nSamplesPerSec * fmt.Format.nBlockAlign;
        // The size of what follows the basic header, which the extensible format requires.
        fmt.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        fmt.Samples.wValidBitsPerSample = 32;
        fmt.dwChannelMask = 0;
        fmt.SubFormat = FLOAT_SUBFORMAT;
        // AUTOCONVERTPCM lets the system convert between the device's mix format and this one.
        // Without it, shared mode can refuse a rate or layout that differs from the mix format.
        DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
        // This flag makes an output device deliver what it plays; an ordinary input is opened
        // without it.
        if (ep.is_loopback) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
        if (failed(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, BUFFER_DURATION_100NS, 0,
                                      reinterpret_cast<WAVEFORMATEX*>(&fmt), nullptr),
                   "Opening the endpoint", err))
            return nullptr;
        // The size the system really granted, which may differ from the duration asked for; the
        // recorder sizes pending_ by it.
        UINT32 buffer_frames = 0;
        if (failed(client->GetBufferSize(&buffer_frames), "Sizing the capture buffer", err)) return nullptr;
        Com<IAudioCaptureClient> capture;
        if (failed(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(capture.put())),
                   "Opening the capture service", err))
            return nullptr;
        // Started as the last step, so a failure before it leaves nothing running and the Com
        // objects release what was opened.
        if (failed(client->Start(), "Starting the capture", err)) return nullptr;
        return std::make_unique<WasapiRecorder>(std::move(client), std::move(capture), channels, rate, buffer_frames);
    }

private:
    // Set when this object's own CoInitializeEx succeeded, so that thread_exit() does not end COM
    // set up by someone else.
    bool com_initialised_ = false;
};

}  // namespace

std::unique_ptr<LoopbackFacility> make_system_loopback() { return std::make_unique<WasapiLoopback>(); }

}  // namespace ritmora::audio

#endif  // _WIN32
