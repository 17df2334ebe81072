# The two commands a newcomer needs:
#   make run    installs what is needed, builds and starts Pelko (without a display: a headless demo)
#   make test   installs what is needed, builds (plain and sanitized) and runs every test
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)

.PHONY: run test deps build build-asan build-fuzz bench clean

run: deps build
	@BUILD=$(BUILD) scripts/run $(ARGS)

test: deps
	scripts/run-tests

deps:
	@if [ "$$(id -u)" -eq 0 ]; then scripts/install-deps; else sudo scripts/install-deps; fi
	@$(MAKE) --no-print-directory ui/node_modules/.package-lock.json backend/node_modules/.package-lock.json

# npm packages as pinned by their lock file: the pages' (ui/) and the backend tests' (backend/);
# installed as the invoking user (also under sudo), never as root for someone else.
%/node_modules/.package-lock.json: %/package.json %/package-lock.json
	cd $* && if [ "$$(id -u)" -eq 0 ] && [ -n "$${SUDO_USER:-}" ]; then sudo -u "$$SUDO_USER" npm ci --ignore-scripts --no-audit --no-fund; \
	  else npm ci --ignore-scripts --no-audit --no-fund; fi

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELKO_SANITIZE=ON -DPELKO_BUILD_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The fuzz targets of fuzz/, built with clang (libFuzzer); run them with scripts/run-fuzzers.
build-fuzz:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELKO_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
