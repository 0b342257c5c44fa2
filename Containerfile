# kbpush and kbsink in an image, for pipelines and Kubernetes jobs:
#
#   podman build -t kbpush .        (or docker build)
#   podman run --rm -e VELMORA_TOKEN -e GITHUB_TOKEN kbpush \
#       --platform github --repository-path octo/one,octo/two
#
# The first stage builds the Debian package with the project's own set-up
# script; the second installs only that package on Debian's slim base, so
# the image holds exactly what the package declares it needs.

FROM debian:bookworm-slim AS build
# The set-up script alone first, so that its packages stay in the layer cache
# while the sources change.
COPY scripts/setup.sh /src/scripts/setup.sh
RUN bash /src/scripts/setup.sh && rm -rf /var/lib/apt/lists/*
COPY . /src
WORKDIR /src
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF \
    && cmake --build /build \
    && cd /build && cpack -G DEB \
    && mkdir /deb && mv /build/kbpush_*.deb /deb/

FROM debian:bookworm-slim
# The package is mounted, not copied, so it leaves no layer behind. apt
# resolves its dependencies (git, libcurl4, ...); ca-certificates is only a
# recommendation of libcurl4, and without it no HTTPS host can be verified.
#
# Checkouts are mounted from the host or a CI runner and belong to their
# user, not to the one kbpush runs as here. git refuses to read a repository
# owned by someone else unless it is marked safe, so the local platform
# would fail on every mounted checkout. This image runs nothing but kbpush,
# on repositories that whoever starts it chose to mount.
RUN --mount=type=bind,from=build,source=/deb,target=/deb \
    apt-get update \
    && apt-get install -y --no-install-recommends ca-certificates /deb/kbpush_*.deb \
    && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/log/apt /var/log/dpkg.log \
    && git config --system --add safe.directory '*' \
    && useradd --uid 10001 --user-group --create-home --shell /usr/sbin/nologin kbpush
# By number, so that Kubernetes' runAsNonRoot can check it without a
# passwd lookup.
USER 10001:10001
WORKDIR /home/kbpush
ENTRYPOINT ["kbpush"]
CMD ["help"]
