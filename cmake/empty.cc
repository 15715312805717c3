// An area library needs at least one source.
