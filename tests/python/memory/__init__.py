"""The memory service's tests (a package, so that its conftest and helpers
keep names of their own beside the other tests' modules)."""
