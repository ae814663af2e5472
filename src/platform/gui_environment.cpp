/*
 * Makes Qt's xcb plugin paint without MIT-SHM unless the variable already exists.
 */
#include "platform/gui_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace ritmora {

void prepare_gui_environment() {
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", QByteArray("1"));
}

}  // namespace ritmora
