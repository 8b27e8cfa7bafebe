/*
 * Declares upper_value() alone; upper_hook() is declared in lower.h.
 */
#pragma once

int upper_value();
