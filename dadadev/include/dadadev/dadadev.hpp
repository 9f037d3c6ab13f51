#pragma once
// The recovery library: everything a front end needs.

#include "dadadev/block_origin.hpp"
#include "dadadev/bytes.hpp"
#include "dadadev/catalogue.hpp"
#include "dadadev/derive.hpp"
#include "dadadev/detector.hpp"
#include "dadadev/jobs.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/known_keystream.hpp"
#include "dadadev/log.hpp"
#include "dadadev/metadata.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/recovery.hpp"
#include "dadadev/walk.hpp"
