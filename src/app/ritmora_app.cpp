#include "app/ritmora_app.h"

#include <cstdio>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLayout>
#include <QMessageBox>
#include <QUrl>

#include "app/about_dialog.h"
#include "app/display_parts.h"
#include "app/links.h"
#include "audio/device_catalog.h"
#include "click/click_output.h"
#include "platform/single_instance.h"
#include "theme/theme.h"
#include "version.h"
#include "widgets/mini_window.h"

namespace ritmora {

namespace {
constexpr int LAYOUT_DEPTH = 8;  // nesting of the window's layouts, with room to spare
}  // namespace

RitmoraApp::RitmoraApp(AppDeps deps) : deps_(std::move(deps)) {
    if (deps_.clock) {
        clock_ = deps_.clock;
    } else {
        own_clock_ = std::make_unique<SystemClock>();
        clock_ = own_clock_.get();
    }
    if (deps_.timers) {
        timers_ = deps_.timers;
    } else {
        own_timers_ = std::make_unique<QtTimers>(*clock_);
        timers_ = own_timers_.get();
    }
    if (deps_.click) {
        click_ = deps_.click;
    } else {
        // A stream that stops by itself turns the click off and says why.
        own_click_ = std::make_unique<ClickOutput>(_cfg, *timers_, make_system_click_audio(), [this](ClickProblem p) {
            if (st_._click_enabled) _stop_click();
            _show_click_problem(p);
        });
        click_ = own_click_.get();
    }
    if (!deps_.backends.make_engine || !deps_.backends.make_sender) {
        SessionBackends real = SessionBackends::real(*clock_);
        if (!deps_.backends.make_engine) deps_.backends.make_engine = real.make_engine;
        if (!deps_.backends.make_sender) deps_.backends.make_sender = real.make_sender;
    }
    _construct();
}

void RitmoraApp::_construct() {
    // 1. The Windows taskbar identity.
    set_app_user_model_id((std::string("Oxmere.Ritmora.") + VERSION).c_str());
    // 2. The window: title, background; the size is fixed by the visibility rule.
    setWindowTitle(QString::fromUtf8("Ritmora  v") + QString::fromUtf8(VERSION));
    theme::set_colors(this, theme::DARK_BG);
    // The program ends through the close sequence, never because its last window was hidden.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // 3. and 4. The configuration and the state.
    _cfg = load_config(deps_.config_file, &cfg_unreadable_);
    _publish_config();
    auto* central = new QWidget(this);
    setCentralWidget(central);
    MainWindowActions a;
    a.open_settings = [this] { _open_settings(); };
    a.open_manual = [this] {
        if (deps_.open_url)
            deps_.open_url(QString::fromUtf8(links::MANUAL_URL));
        else
            QDesktopServices::openUrl(QUrl(QString::fromUtf8(links::MANUAL_URL)));
    };
    a.open_about = [this] { _open_about(); };
    a.open_mini = [this] { _open_mini(); };
    a.toggle = [this] { _toggle(); };
    a.resync = [this] { _resync(); };
    a.toggle_click = [this] { _toggle_click(); };
    a.toggle_beat_widget = [this] { _toggle_beat_widget(); };
    a.toggle_lock = [this] { _toggle_lock(); };
    a.div2 = [this] { _bpm_div2(); };
    a.mul2 = [this] { _bpm_mul2(); };
    a.tap = [this] { _tap(); };
    a.reset_tap_prior = [this] { _reset_tap_prior(); };
    a.apply_preset = [this](const std::string& name) { _apply_preset_live(name); };
    ui_ = std::make_unique<MainWindowUi>(central, std::move(a));
    policy_ = std::make_unique<BpmPolicy>(
        st_, readings_, links_, _cfg, static_cast<ControlView&>(*this), *clock_, [this] { return _save_config(); },
        [this] { _publish_config(); });
    metronome_ = std::make_unique<Metronome>(st_, links_, *click_, static_cast<ControlView&>(*this), *clock_, *timers_);
    // 5. to 9.
    ui_->_build_ui();
    if (!cfg_unreadable_.empty()) _move_aside_unreadable_config();
    _install_displays();
    ui_->_fill_preset_bar(_cfg.presets, _cfg.preset);
    _apply_ui_visibility();
    _apply_window_icon();
    _validate_saved_device();
    ui_->_refresh_dots(_cfg.targets);
    // 10. and 11. The ticks run now and re-arm themselves.
    _poll_ui();
    _blink_tick();
    // 12. The close request reaches _on_close through closeEvent.
    // 13. The web remote.
    _create_web_server();
    // 14. Minimise to tray.
    _install_tray_handler();
    // 15. and 16.
    if (_cfg.autostart)
        autostart_id_ = timers_->after_ms(AUTOSTART_MS, [this] {
            autostart_id_ = 0;
            _start();
        });
    refreeze_id_ = timers_->after_ms(REFREEZE_MS, [this] {
        refreeze_id_ = 0;
        _apply_ui_visibility();
    });
}

RitmoraApp::~RitmoraApp() {
    closing_ = true;
    for (TimerId id :
         {poll_id_, blink_id_, autostart_id_, refreeze_id_, _status_clear_id, st_._metro_id, st_._click_trigger_id})
        if (id) timers_->cancel(id);
    links_.audio_engine = nullptr;
    if (links_.engine) links_.engine->stop();
    links_.engine.reset();
    links_.audio_sender = nullptr;
    links_.sender.reset();
    _web_server.reset();
}

// ---- Configuration.

bool RitmoraApp::_save_config() {
    // An unreadable file that could not be moved aside is never written over.
    if (!cfg_unreadable_.empty() && !_move_aside_unreadable_config()) return false;
    std::string err;
    if (save_config(_cfg, deps_.config_file, &err)) return true;
    std::fprintf(stderr, "ritmora: %s\n", err.c_str());
    return false;
}

// The file that could not be read keeps the operator's settings: it goes out of the way of the
// first save, and the status line and stderr say where.
bool RitmoraApp::_move_aside_unreadable_config() {
    std::string err;
    const auto moved = move_aside_config(deps_.config_file, clock_->now(), &err);
    if (!moved) {
        std::fprintf(stderr, "ritmora: configuration file unreadable (%s); not saving over it: %s\n",
                     cfg_unreadable_.c_str(), err.c_str());
        set_status("Configuration file unreadable; cannot move it aside");
        return false;
    }
    std::fprintf(stderr, "ritmora: configuration file unreadable (%s); moved to %s, using the defaults\n",
                 cfg_unreadable_.c_str(), moved->string().c_str());
    set_status("Config unreadable \u2192 " + moved->filename().string());
    cfg_unreadable_.clear();
    return true;
}

void RitmoraApp::_publish_config() { published_.publish(_cfg); }

void RitmoraApp::on_settings_changed() {
    _publish_config();
    ui_->_refresh_dots(_cfg.targets);
    ui_->_fill_preset_bar(_cfg.presets, _cfg.preset);
    _apply_ui_visibility();
    if (displays_->mini) displays_->mini->set_always_on_top(_cfg.mini_always_on_top);
}

// ---- Layout.

void RitmoraApp::_apply_ui_visibility() {
    ui_->apply_visibility(_cfg);
    if (!_cfg.show_click_icon && st_._click_enabled) _stop_click();
    ensurePolished();  // style sheets set the buttons' margins at polish time
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // The pending layout work first, so the size read is the settled one. Each round carries a
    // change one level up the widget tree.
    for (int level = 0; level < LAYOUT_DEPTH; ++level)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QWidget* w : {centralWidget(), static_cast<QWidget*>(this)})
        if (QLayout* l = w->layout()) {
            l->invalidate();
            l->activate();
        }
    setFixedSize(sizeHint());
}

void RitmoraApp::install_display(DisplaySlot slot, QWidget* widget) {
    ui_->install(slot, widget);
    _apply_ui_visibility();
}

// ---- Status line.

void RitmoraApp::set_status(const std::string& text) { ui_->set_status_text(QString::fromStdString(text)); }
std::string RitmoraApp::status_text() const { return ui_->status_text().toStdString(); }

void RitmoraApp::_set_status_transient(const std::string& msg, int ms) {
    if (_status_clear_id) timers_->cancel(_status_clear_id);
    set_status(msg);
    _status_clear_id = timers_->after_ms(ms, [this] { _clear_transient_status(); });
}

void RitmoraApp::_clear_transient_status() {
    _status_clear_id = 0;
    set_status(st_._running ? "Listening…" : "Stopped.");
}

// ---- Looks the policy asks for.

void RitmoraApp::show_factor_look(bool active) { ui_->set_factor_look(active); }
void RitmoraApp::show_lock_look(LockLook look) { ui_->set_lock_look(look); }
LockLook RitmoraApp::lock_look() const { return ui_->lock_look(); }
void RitmoraApp::show_active_preset(const std::string& name) { ui_->_update_preset_buttons(name); }

void RitmoraApp::_set_bpm_label(const std::string& text) {
    ui_->set_bpm_text(QString::fromStdString(text));
    _mini_set_bpm_text(text);
}

// ---- The operator's controls.

void RitmoraApp::_toggle() {
    if (st_._running)
        _stop();
    else
        _start();
}
void RitmoraApp::_resync() { metronome_->resync(); }
void RitmoraApp::_tap(std::optional<double> t) { policy_->tap(t); }
void RitmoraApp::_toggle_lock() { policy_->toggle_lock(); }
void RitmoraApp::_bpm_div2() { policy_->bpm_div2(); }
void RitmoraApp::_bpm_mul2() { policy_->bpm_mul2(); }
void RitmoraApp::_apply_preset_live(const std::string& name) { policy_->apply_preset_live(name); }
void RitmoraApp::_reset_tap_prior() { policy_->reset_tap_prior(); }
void RitmoraApp::_blink_tick() {
    blink_id_ = 0;
    if (closing_) return;
    policy_->blink_tick();
    _update_link_status();
    blink_id_ = timers_->after_ms(BLINK_MS, [this] { _blink_tick(); });
}

void RitmoraApp::_open_about() {
    AboutDialog::open(this, [this](const QString& url) {
        if (deps_.open_url)
            deps_.open_url(url);
        else
            QDesktopServices::openUrl(QUrl(url));
    });
}

void RitmoraApp::_show_dialog(DialogKind kind, const QString& title, const QString& text) {
    if (deps_.show_dialog) {
        deps_.show_dialog(kind, title, text);
        return;
    }
    if (kind == DialogKind::Error)
        QMessageBox::critical(this, title, text);
    else
        QMessageBox::warning(this, title, text);
}

// ---- Posted calls.

template <class F>
void RitmoraApp::_post_call(F&& f) {
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::forward<F>(f)]() mutable {
            if (!closing_) fn();
        },
        Qt::QueuedConnection);
}

void RitmoraApp::post_start() {
    _post_call([this] { _start(); });
}
void RitmoraApp::post_stop() {
    _post_call([this] { _stop(); });
}
void RitmoraApp::post_toggle() {
    _post_call([this] { _toggle(); });
}
void RitmoraApp::post_resync() {
    _post_call([this] { _resync(); });
}
void RitmoraApp::post_toggle_lock() {
    _post_call([this] { _toggle_lock(); });
}
void RitmoraApp::post_div2() {
    _post_call([this] { _bpm_div2(); });
}
void RitmoraApp::post_mul2() {
    _post_call([this] { _bpm_mul2(); });
}
void RitmoraApp::post_tap(double arrival) {
    _post_call([this, arrival] { _tap(arrival); });
}
void RitmoraApp::post_preset(const std::string& name) {
    _post_call([this, name] { _apply_preset_live(name); });
}
void RitmoraApp::request_close() {
    _post_call([this] { _on_close(); });
}

// ---- Close.

void RitmoraApp::closeEvent(QCloseEvent* event) {
    _on_close();
    event->accept();
}

void RitmoraApp::_on_close() {
    if (closing_) return;
    _close_tray();
    if (st_._click_enabled) _stop_click();
    _stop();
    closing_ = true;
    for (TimerId* id : {&poll_id_, &blink_id_, &autostart_id_, &refreeze_id_, &_status_clear_id}) {
        if (*id) timers_->cancel(*id);
        *id = 0;
    }
    _delete_icon_file();
    _close_settings_window();
    _close_mini();
    _save_config();
    hide();
    // Its request threads read the state and post to this window: it goes before either does.
    _close_web_server();
    if (deps_.quit)
        deps_.quit();
    else
        QCoreApplication::exit(0);
}

}  // namespace ritmora
