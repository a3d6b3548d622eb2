// The fakes of the engine's tests that these tests share: compiled here once, never copied.
#include "engine/tests/store/fake_secret_service.cpp"  // NOLINT: a shared test fake
