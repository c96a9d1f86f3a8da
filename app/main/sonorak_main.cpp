// sonorak: the wizard program on the Qt backend.
#include "app/app_startup.h"
#include "app/ui/qt/qt_backend.h"

int main(int argc, char** argv) {
    ui::QtBackend backend(argc, argv);
    return RunApplication();
}
