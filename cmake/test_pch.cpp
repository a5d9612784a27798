// The unit that builds the test programs' shared precompiled header
// (cmake/TlTargets.cmake); it holds no code of its own.
