/*
 * Declares a settings frame that receives one sound-card snapshot when built, fills its choices
 * from that look, and trades values with a Config through restore and sync_to.
 */
#pragma once
// The Click section: output host API, click device and click volume.
// Thread contract: UI thread only.

#include <vector>

#include <QFrame>
#include <QString>

#include "audio/device_catalog.h"
#include "config/config.h"
#include "settings/hostapi_lists.h"

class QComboBox;
class QLabel;
class QSlider;

namespace ritmora {

class ClickSection : public QFrame {
    Q_OBJECT
public:
    static constexpr int COMBO_CHARS = 44;
    static constexpr int SLIDER_PX = 120;

    explicit ClickSection(audio::AudioSnapshot pa, QWidget* parent = nullptr);
    void restore(const Config& cfg);
    bool sync_to(Config& cfg, QString* problem);

    void _populate_click_devices();
    void _on_click_hostapi_selected();
    void _populate_click_devices_for_hostapi(const HostApiEntry& entry);

    // Each entry keeps its host API's index, which output_devices_for needs to filter the devices;
    // the name alone would not do.
    std::vector<HostApiEntry> _click_hostapis;
    std::vector<OutputDeviceEntry> _click_devices;
    QLabel* _api_label = nullptr;
    QComboBox* _api = nullptr;
    QComboBox* _device = nullptr;
    QSlider* _volume = nullptr;
    QLabel* _percent = nullptr;

private:
    // Held by value, so the caller's snapshot need not outlive the widget.
    audio::AudioSnapshot pa_;
};

}  // namespace ritmora
