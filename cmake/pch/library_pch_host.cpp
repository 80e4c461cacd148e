// Hosts the library modules' shared precompiled header; it holds no code of its own.
