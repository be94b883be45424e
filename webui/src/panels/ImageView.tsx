// ImageView: an image by its hash at one of the backend's sizes, or a round placeholder when
// there is no hash or the image cannot be loaded.
import { useEffect, useState } from "preact/hooks";
import { Image, User } from "lucide-preact";
import type { IdValue } from "../rpc/id";
import { mainStore } from "../store/main";
import styles from "./panels.module.css";

export interface ImageViewProps {
  hash?: IdValue | string;
  size?: string;
  alt?: string;
  fallback?: string;
  className?: string;
}

export function ImageView({ hash, size = "square100", alt, fallback, className }: ImageViewProps) {
  const [failed, setFailed] = useState(false);
  const src = hash ? mainStore.getState().backend.imgSrc(hash, { size }) : null;
  useEffect(() => setFailed(false), [src]);
  if (!src || failed)
    return (
      <span class={`${styles.placeholder} ${className ?? ""}`} role="img" aria-label={alt}>
        {fallback === "avatar" ? <User class={styles.placeholderIcon} /> : <Image class={styles.placeholderIcon} />}
      </span>
    );
  return <img class={className} src={src} alt={alt} onLoad={() => setFailed(false)} onError={() => setFailed(true)} />;
}
