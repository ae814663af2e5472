/*
 * Lets the user pick the click's output device and volume, and carries the choice to and from
 * Config. The host API list is filled from the audio snapshot, and the chosen host API in turn
 * decides the device list. Both combo boxes run parallel to a vector in the same order, so a row
 * index is also the index of its entry. restore and sync_to rely on that, matching and storing
 * entries by name.
 */
#include "settings/click_section.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

#include "settings/settings_style.h"
#include "theme/theme.h"

namespace ritmora {

namespace {
constexpr int PERCENT_LEFT = 6, PERCENT_CHARS = 4;
constexpr int DEFAULT_VOLUME = 50;

QString q(const char* s) { return QString::fromUtf8(s); }
QString c(const char* colour) { return QString::fromLatin1(colour); }

QString slider_sheet() {
    return QStringLiteral(
               "QSlider { background: %1; border: none; }"
               "QSlider::groove:horizontal { background: %2; height: 6px; border: none; }"
               "QSlider::handle:horizontal { background: %3; width: 16px; margin: -5px 0; border: none; }"
               "QSlider::handle:horizontal:hover { background: %4; }")
        .arg(c(theme::DARK_BG), c(theme::FIELD_BG), c(theme::ACCENT), c(theme::GREEN));
}
}  // namespace

ClickSection::ClickSection(audio::AudioSnapshot pa, QWidget* parent) : QFrame(parent), pa_(std::move(pa)) {
    using namespace settings_style;
    QGridLayout* g = make_section(this, q(" Click "));
    DeviceRows rows = device_rows(this, g, COMBO_CHARS);
    _api_label = rows.api_label;
    _api = rows.api;
    _device = rows.device;
    QHBoxLayout* row = rows.row;
    _volume = new QSlider(Qt::Horizontal, this);
    _volume->setRange(0, 100);
    _volume->setSingleStep(1);
    _volume->setPageStep(1);
    _volume->setFixedWidth(SLIDER_PX);
    _volume->setFocusPolicy(Qt::NoFocus);
    _volume->setStyleSheet(slider_sheet());
    _volume->setCursor(Qt::PointingHandCursor);
    add_labelled(row, this, q("Volume:"), _volume);
    row->addSpacing(PERCENT_LEFT);
    _percent = label(this, QString(), theme::FG_DIM);
    _percent->setFont(theme::fonts().FONT_MONO);
    // Four characters hold the widest text, "100%", so the row does not shift as the value
    // changes.
    _percent->setFixedWidth(theme::char_width(theme::fonts().FONT_MONO, PERCENT_CHARS));
    _percent->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(_percent);
    row->addStretch(1);

    // Connected before the first setValue, so the label follows that change too.
    connect(_volume, &QSlider::valueChanged, this, [this](int v) { _percent->setText(QString::number(v) + q("%")); });
    _volume->setValue(DEFAULT_VOLUME);
    _percent->setText(q("50%"));
    // activated fires only on a user's choice, not on setCurrentIndex; code that selects a host
    // API itself must therefore refill the devices itself.
    connect(_api, &QComboBox::activated, this, [this] { _on_click_hostapi_selected(); });
    _populate_click_devices();
}

void ClickSection::_populate_click_devices() {
    _click_hostapis = _list_hostapis_with_output(pa_);
    _api->clear();
    for (const HostApiEntry& h : _click_hostapis) _api->addItem(QString::fromStdString(h.name));
    // With a single host API there is nothing to choose, so its label and box are hidden, but the
    // entry stays selected.
    const bool choose = _click_hostapis.size() >= 2;
    _api_label->setVisible(choose);
    _api->setVisible(choose);
    if (!_click_hostapis.empty()) {
        _api->setCurrentIndex(0);
        _populate_click_devices_for_hostapi(_click_hostapis.front());
    } else {
        _click_devices.clear();
        _device->clear();
    }
}

void ClickSection::_on_click_hostapi_selected() {
    const int i = _api->currentIndex();
    // The index is -1 when the box is empty.
    if (i >= 0 && i < static_cast<int>(_click_hostapis.size())) _populate_click_devices_for_hostapi(_click_hostapis[i]);
}

// Replaces the vector and the box's rows together, which keeps their indices matched, and selects
// the first device.
void ClickSection::_populate_click_devices_for_hostapi(const HostApiEntry& entry) {
    _click_devices = output_devices_for(entry, pa_);
    _device->clear();
    for (const OutputDeviceEntry& d : _click_devices) _device->addItem(QString::fromStdString(d.name));
    if (!_click_devices.empty()) _device->setCurrentIndex(0);
}

void ClickSection::restore(const Config& cfg) {
    // The host API comes first because selecting it rebuilds the device list searched below. A
    // name that is not found leaves the current selection, and among equal names the first wins.
    for (std::size_t i = 0; i < _click_hostapis.size(); ++i)
        if (_click_hostapis[i].name == cfg.click_hostapi_name) {
            _api->setCurrentIndex(static_cast<int>(i));
            _populate_click_devices_for_hostapi(_click_hostapis[i]);
            break;
        }
    for (std::size_t i = 0; i < _click_devices.size(); ++i)
        if (_click_devices[i].name == cfg.click_device_name) {
            _device->setCurrentIndex(static_cast<int>(i));
            break;
        }
    const double v = std::nearbyint(cfg.click_volume * 100.0);  // ties to even: 0.125 shows 12
    // Finiteness is checked before the cast, since converting a NaN to int is undefined. A stored
    // 1.5 becomes 150 and is clamped to 100; a NaN or infinity gives the default.
    _volume->setValue(std::isfinite(v) ? static_cast<int>(std::clamp(v, 0.0, 100.0)) : DEFAULT_VOLUME);
}

bool ClickSection::sync_to(Config& cfg, QString*) {
    const int d = _device->currentIndex();
    // With no device listed the index is -1 and the name already in cfg is kept; the host API
    // below is treated likewise.
    if (d >= 0 && d < static_cast<int>(_click_devices.size())) cfg.click_device_name = _click_devices[d].name;
    const int a = _api->currentIndex();
    if (a >= 0 && a < static_cast<int>(_click_hostapis.size())) cfg.click_hostapi_name = _click_hostapis[a].name;
    cfg.click_volume = Number(_volume->value() / 100.0);
    return true;
}

}  // namespace ritmora
