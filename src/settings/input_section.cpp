/*
 * Lets the user pick a host API, one of its input devices, a buffer size and a smoothing value,
 * and shows the channel count of the device. The data flows from the snapshots to _hostapis, from
 * the chosen entry to _devices, and from the chosen device to the channel label. Both vectors run
 * parallel to their comboboxes, so a combobox index is also a vector index; whoever refills one
 * must refill the other. restore and sync_to rely on this.
 */
#include "settings/input_section.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

#include "settings/number_text.h"
#include "settings/settings_style.h"
#include "theme/theme.h"

namespace ritmora {

namespace {
constexpr int CHANNEL_CHARS = 2, BUFFER_CHARS = 6, SMOOTHING_CHARS = 4;
const char* const BUFFER_CHOICES[] = {"128", "256", "512", "1024", "2048"};
const char* const SMOOTHING_CHOICES[] = {"1", "2", "3", "5", "8", "12"};

QString q(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// Keeps a configured value that is not among the offered ones. With the five buffer choices, 300
// is appended at index 5 and selected; a second call with 300 finds it and adds nothing.
void show_whole_choice(QComboBox* box, std::int64_t value) {
    const QString text = QString::number(value);
    int at = box->findText(text);
    if (at < 0) {
        box->addItem(text);
        at = box->count() - 1;
    }
    box->setCurrentIndex(at);
}

// Gives nothing for an empty box, since its current text is then empty.
std::optional<std::int64_t> whole_choice(const QComboBox* box) {
    return number_text::parse_whole(box->currentText().toStdString());
}

AudioInputSection::AudioInputSection(audio::AudioSnapshot pa, audio::LoopbackList lb, QWidget* parent)
    : QFrame(parent), pa_(std::move(pa)), lb_(std::move(lb)) {
    using namespace settings_style;
    QGridLayout* g = make_section(this, q(" Audio Input "));
    DeviceRows rows = device_rows(this, g, COMBO_CHARS);
    _api_label = rows.api_label;
    _api = rows.api;
    _device = rows.device;
    QHBoxLayout* row = rows.row;
    auto labelled = [&](const char* text, QWidget* w) { add_labelled(row, this, q(text), w); };
    _channels = label(this, QString());
    _channels->setAlignment(Qt::AlignCenter);
    _channels->setFixedWidth(theme::char_width(theme::fonts().FONT_LABEL, CHANNEL_CHARS));
    labelled("Ch:", _channels);
    _buffer = combobox(this, BUFFER_CHARS);
    for (const char* c : BUFFER_CHOICES) _buffer->addItem(q(c));
    _buffer->setCurrentText(q("512"));
    labelled("Buffer:", _buffer);
    _smoothing = combobox(this, SMOOTHING_CHARS);
    for (const char* c : SMOOTHING_CHOICES) _smoothing->addItem(q(c));
    _smoothing->setCurrentText(q("5"));
    labelled("Smoothing:", _smoothing);
    row->addStretch(1);

    // activated is emitted for a choice by the user, not for setCurrentIndex, so code that selects
    // a host API must also call _populate_devices_for_hostapi itself.
    connect(_api, &QComboBox::activated, this, [this] { _on_hostapi_selected(); });
    // currentIndexChanged also fires when code changes the index, including while the box is being
    // refilled.
    connect(_device, &QComboBox::currentIndexChanged, this, [this] { _update_channels_display(); });
    _populate_audio_devices();
}

void AudioInputSection::_populate_audio_devices() {
    _hostapis = _list_hostapis_with_input(pa_, lb_);
    _api->clear();
    for (const HostApiEntry& h : _hostapis) _api->addItem(QString::fromStdString(h.name));
    // With a single host API there is nothing to choose, so the row is hidden. Its index is still
    // set to 0 below, and sync_to still stores its name.
    const bool choose = _hostapis.size() >= 2;
    _api_label->setVisible(choose);
    _api->setVisible(choose);
    if (!_hostapis.empty()) {
        _api->setCurrentIndex(0);
        _populate_devices_for_hostapi(_hostapis.front());
    } else {
        _devices.clear();
        _device->clear();
        _update_channels_display();
    }
}

void AudioInputSection::_on_hostapi_selected() {
    // currentIndex is -1 while nothing is selected, which must not reach the vector.
    const int i = _api->currentIndex();
    if (i >= 0 && i < static_cast<int>(_hostapis.size())) _populate_devices_for_hostapi(_hostapis[i]);
}

void AudioInputSection::_populate_devices_for_hostapi(const HostApiEntry& entry) {
    // Replaced before the box is touched: clear and the first addItem change the index, and the
    // connected _update_channels_display then reads _devices.
    _devices = input_devices_for(entry, pa_, lb_);
    _device->clear();
    for (const InputDeviceEntry& d : _devices) _device->addItem(input_choice_text(d));
    if (!_devices.empty()) _device->setCurrentIndex(0);
    // Needed when the box was empty and stays empty: the index remains -1 and no signal comes.
    _update_channels_display();
}

void AudioInputSection::_update_channels_display() {
    const int i = _device->currentIndex();
    _channels->setText(i >= 0 && i < static_cast<int>(_devices.size()) ? QString::number(_devices[i].channels)
                                                                       : QString());
}

void AudioInputSection::restore(const Config& cfg) {
    // A loopback device is stored with a flag, so the flag decides which host API to look for and
    // the stored name is not consulted.
    const std::string wanted =
        cfg.audio_loopback ? std::string(audio::loopback_hostapi_name()) : cfg.audio_hostapi_name;
    // The host API has to come first, because selecting it rebuilds the device list searched next.
    // If no name matches, the current host API and its devices stay.
    for (std::size_t i = 0; i < _hostapis.size(); ++i)
        if (_hostapis[i].name == wanted) {
            _api->setCurrentIndex(static_cast<int>(i));
            _populate_devices_for_hostapi(_hostapis[i]);
            break;
        }
    for (std::size_t i = 0; i < _devices.size(); ++i)
        if (_devices[i].name == cfg.audio_device_name) {
            _device->setCurrentIndex(static_cast<int>(i));
            break;
        }
    _update_channels_display();
    show_whole_choice(_buffer, cfg.buffer_size);
    show_whole_choice(_smoothing, cfg.smoothing);
}

bool AudioInputSection::sync_to(Config& cfg, QString*) {
    const int d = _device->currentIndex();
    // With no device to select, the device fields in cfg keep their values instead of being
    // emptied.
    if (d >= 0 && d < static_cast<int>(_devices.size())) {
        const InputDeviceEntry& dev = _devices[d];
        cfg.audio_device_name = dev.name;
        cfg.audio_device_index = dev.index;
        cfg.audio_loopback = dev.loopback;
    }
    const int a = _api->currentIndex();
    if (a >= 0 && a < static_cast<int>(_hostapis.size())) cfg.audio_hostapi_name = _hostapis[a].name;
    // A box whose text is not a whole number leaves its field as it was.
    if (auto v = whole_choice(_buffer)) cfg.buffer_size = *v;
    if (auto v = whole_choice(_smoothing)) cfg.smoothing = *v;
    return true;
}

}  // namespace ritmora
