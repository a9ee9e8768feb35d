// The records are header-only; this unit keeps the package a library of its own.
#include "connection/connection.h"
