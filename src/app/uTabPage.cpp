// The interface's signal and meta-object live here, once.
#include <QWidget>

#include "uTabPage.h"
