#pragma once
// The Audio Input section: host API, input device (loopback endpoints included), channel
// display, buffer size and smoothing.
// Thread contract: UI thread only.

#include <vector>

#include <QFrame>
#include <QString>

#include "audio/device_catalog.h"
#include "config/config.h"
#include "settings/hostapi_lists.h"

class QComboBox;
class QLabel;

namespace ritmora {

class AudioInputSection : public QFrame {
    Q_OBJECT
public:
    static constexpr int COMBO_CHARS = 44;

    // Lists the host APIs and the first one's devices from one look at the sound card.
    AudioInputSection(audio::AudioSnapshot pa, audio::LoopbackList lb, QWidget* parent = nullptr);
    void restore(const Config& cfg);
    bool sync_to(Config& cfg, QString* problem);

    void _populate_audio_devices();
    void _on_hostapi_selected();
    void _populate_devices_for_hostapi(const HostApiEntry& entry);
    void _update_channels_display();

    std::vector<HostApiEntry> _hostapis;
    std::vector<InputDeviceEntry> _devices;
    QLabel* _api_label = nullptr;
    QComboBox* _api = nullptr;
    QComboBox* _device = nullptr;
    QLabel* _channels = nullptr;
    QComboBox* _buffer = nullptr;
    QComboBox* _smoothing = nullptr;

private:
    audio::AudioSnapshot pa_;
    audio::LoopbackList lb_;
};

// Shows `value` in a read-only combobox of whole numbers, adding it when it is no choice.
void show_whole_choice(QComboBox* box, std::int64_t value);
// The whole number a combobox shows, if it is one.
std::optional<std::int64_t> whole_choice(const QComboBox* box);

}  // namespace ritmora
