#pragma once
// The live displays of the main window and the parts around it (tray, window icon, mini
// window), with the copies of the readings that each poll pass refills.
// Thread contract: UI thread only.

#include <memory>
#include <vector>

#include <QPointer>

#include "widgets/algo_monitor.h"

namespace ritmora {

class BarIndicator;
class BeatWheel;
class LevelMeter;
class MiniWindow;
class TrayIcon;

namespace icon {
class WindowIconFile;
}

struct DisplayParts {
    // Children of the main window, which owns them.
    LevelMeter* meter = nullptr;
    BeatWheel* wheel = nullptr;
    BarIndicator* bar = nullptr;
    AlgoMonitor* monitor = nullptr;
    QPointer<TrayIcon> tray;
    // The temporary .ico file; removed with this object at the latest.
    std::unique_ptr<icon::WindowIconFile> icon_file;
    // A window of its own (on the taskbar while the main window is hidden); deleted here.
    QPointer<MiniWindow> mini;
    // The meter changed its height: the window is re-frozen once it is on screen.
    bool refreeze_pending = false;

    // Refilled each pass; the stores keep their capacity.
    std::vector<double> levels_in;
    std::vector<float> levels;
    std::vector<bool> ons;
    AlgoReadings algo;

    DisplayParts();
    ~DisplayParts();
    DisplayParts(const DisplayParts&) = delete;
    DisplayParts& operator=(const DisplayParts&) = delete;
};

}  // namespace ritmora
