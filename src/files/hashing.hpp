#pragma once
// Content hashes and modification times live in files/content.hpp; this name serves too.
#include "files/content.hpp"
