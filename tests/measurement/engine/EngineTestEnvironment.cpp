// The engine's tests run, like the store's, in a fresh temporary container.
#include "tests/measurement/store/StoreTestEnvironment.cpp"
