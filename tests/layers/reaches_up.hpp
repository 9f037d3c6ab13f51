// A header of a low stage that includes the run: the layers check refuses it.
#pragma once
#include <dadadev/recovery.hpp>
