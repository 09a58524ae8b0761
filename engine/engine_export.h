/*
 * Gives marked declarations default symbol visibility when ENGINE_BUILDING is defined.
 */
#pragma once
#if defined(ENGINE_BUILDING)
/* Overrides -fvisibility=hidden, so other binaries can still link these symbols. */
#define ENGINE_EXPORT __attribute__((visibility("default")))
#else
#define ENGINE_EXPORT
#endif
