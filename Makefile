# The two commands a fresh Debian 12 machine needs (run as root):
#   make run   builds the program and starts it
#   make test  builds and runs every test
.PHONY: run test build demo bench

build:
	scripts/install-deps.sh build
	cmake --preset release
	cmake --build build/release --target ovry-client-gui

run:
	scripts/run.sh

test:
	scripts/test.sh

demo: ; scripts/demo.sh

# Benchmarks (not part of test): bench/run.sh, flags for the tunnel bench in BENCH_ARGS.
bench: ; bench/run.sh $(BENCH_ARGS)
