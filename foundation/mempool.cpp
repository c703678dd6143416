// Implemented with the foundation's core types.
