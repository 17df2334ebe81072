# The two commands a newcomer needs:
#   make run    installs what is needed, builds and starts Pelko
#   make test   installs what is needed, builds (plain and sanitized) and runs every test
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: run test deps build build-asan bench clean

# Starts the local social backend too, unless PELKO_SOCIAL_BACKEND=hosted (see README).
run: deps build
	scripts/run-pelko $(BUILD)/bin/pelko $(ARGS)

test: deps
	scripts/run-tests

deps:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps; else sudo scripts/install-deps; fi

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELKO_SANITIZE=ON -DPELKO_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
