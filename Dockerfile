# The service in a container that reports the host it runs on (README: "Run in
# a container"). scripts/image stages what it copies, with no registry:
#   docker/   Debian's docker tool, the loader and C library it runs on, and
#             their licences; an empty /etc/docker-cli
#   service/  the static binary and the licences of what it holds
FROM scratch
COPY docker/ /
COPY service/ /
# A read-only root with no home: the docker tool reads its configuration
# (there is none) from this empty directory and writes nothing.
ENV PATH=/usr/local/bin:/usr/bin DOCKER_CONFIG=/etc/docker-cli
# nobody; the Docker socket's group comes with --group-add.
USER 65534:65534
EXPOSE 8889
ENTRYPOINT ["/usr/local/bin/nimbrel-stats-api"]
